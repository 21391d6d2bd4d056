"""The set-up wizard against a private sshd on loopback that also takes
passwords: the host key trusted, a key made on this computer, then copied
with the account's password through ssh-copy-id in the wizard's own terminal
(the password typed there only), and the login tested again when that
terminal ends; and a computer added by its SSH alias, its folders made, the
sign-in skipped (it has no Claude Code), then a shell started on it from the
composer. Runs only as root (it adds the account)."""
import json
import os
import subprocess
import time
import unittest

import test_add_computer_account as account

PASSWORD = "pw-" + os.urandom(6).hex()


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class WizardKeys(account.AddComputerAsAccount):
    @classmethod
    def setUpClass(cls):
        cls.start_world("ondrel-e2e-keys-")
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    @classmethod
    def start_sshd(cls):
        """The world's sshd, with passwords on and the account's own
        ~/.ssh/authorized_keys read too (where ssh-copy-id writes)."""
        super().start_sshd()
        cls.sshd.terminate()
        cls.sshd.wait(10)
        config = os.path.join(cls.tmp, "sshd", "sshd_config")
        with open(config) as f:
            text = f.read()
        text = text.replace("PasswordAuthentication no", "PasswordAuthentication yes")
        text = text.replace(f"AuthorizedKeysFile {cls.authorized}", f"AuthorizedKeysFile {cls.authorized} .ssh/authorized_keys")
        with open(config, "w") as f:
            f.write(text)
        subprocess.run(["chpasswd"], input=f"{cls.user}:{PASSWORD}\n", text=True, check=True)
        cls.sshd = subprocess.Popen([account.SSHD, "-D", "-e", "-f", config], stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(cls.tmp, "sshd", "sshd.log"), "ab"))
        deadline = time.time() + 10
        while subprocess.run(["bash", "-c", f"exec 3<>/dev/tcp/127.0.0.1/{cls.port}"], capture_output=True).returncode:
            if time.time() > deadline:
                raise RuntimeError("sshd did not start again")
            time.sleep(0.05)

    # Adding a computer's own test runs in its module.
    test_from_an_unknown_host_to_a_written_alias = None

    def press(self, css, timeout=60):
        self.app.wait_for(f"!!document.querySelector({json.dumps(css)}) && "
                          f"!document.querySelector({json.dumps(css)}).disabled", timeout=timeout)
        self.app.execute("document.querySelector(arguments[0]).click();", css)

    def wait_text(self, text, css=".rs-body", timeout=60):
        self.app.wait_for(f"(document.querySelector({json.dumps(css)})?.textContent ?? '').includes({json.dumps(text)})",
                          timeout=timeout)

    def term_type(self, text):
        self.app.send_keys("#rs-term textarea", text)

    def test_a_key_made_here_and_copied_with_the_password(self):
        app = self.app
        app.open_settings_tab("hosts")
        app.click("#rs-add-computer")
        app.wait_for("!!document.querySelector('.rs-sheet')")
        app.send_keys("#rs-target", f"{self.user}@127.0.0.1:{self.port}")
        self.press('[data-act="connect"]')
        self.press('[data-act="scan-host"]')
        self.press('[data-act="trust-host"]')

        # No key on this computer yet: one is made with ssh-keygen.
        self.press('[data-act="key-create"]')
        self.wait_text("A new key was made: ~/.ssh/id_ed25519")
        key = os.path.join(self.home, ".ssh", "id_ed25519")
        self.assertTrue(os.path.exists(key) and os.path.exists(key + ".pub"))
        with open(key + ".pub") as f:
            public = f.read().strip()
        body = app.text_content(".rs-body")
        self.assertIn("With the server's password, once", body)
        self.assertIn(f"ssh-copy-id -o ForwardAgent=no -o ForwardX11=no -i '{key}.pub' -p '{self.port}' "
                      f"'{self.user}@127.0.0.1'", body)
        self.assertIn(f"echo '{public}' >> ~/.ssh/authorized_keys", body)
        app.screenshot("wizard-key-view")

        # The password way: ssh-copy-id in the wizard's terminal.
        self.press('[data-act="copy-id"]')
        self.wait_text("password:", css="#rs-term", timeout=60)
        self.term_type(PASSWORD + "\r")
        self.wait_text("Number of key(s) added: 1", css="#rs-term", timeout=60)
        app.screenshot("wizard-copy-id")
        with open(os.path.join(self.home, ".ssh", "authorized_keys")) as f:
            self.assertIn(public, f.read())
        self.term_type("exit\r")

        # The terminal ended: the login is tested again and now goes through.
        app.wait_for("!!document.querySelector('#rs-alias')", timeout=60)
        self.wait_text("Connection")

        # The password went nowhere but the terminal.
        data = os.path.join(self.home, ".local", "share")
        for folder, _, names in os.walk(data):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and os.path.getsize(path) < 64 * 1024 * 1024:
                    with open(path, "rb") as f:
                        self.assertNotIn(PASSWORD.encode(), f.read(), path)

    def tap(self, css, timeout=60):
        """Clicks an element once it is there and enabled."""
        self.app.wait_for(f"!!document.querySelector({json.dumps(css)}) && "
                          f"!document.querySelector({json.dumps(css)}).disabled", timeout=timeout)
        self.app.click(css)

    def give_alias_box(self):
        """A key this computer's login uses, the host's key known, and the
        alias "box" in ~/.ssh/config (whether or not the key view ran)."""
        ssh = os.path.join(self.home, ".ssh")
        script = ("set -e; mkdir -p ~/.ssh && chmod 700 ~/.ssh;"
                  "[ -e ~/.ssh/id_ed25519 ] || ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519;"
                  f"grep -qs '^\\[127.0.0.1\\]:{self.port} ' ~/.ssh/known_hosts ||"
                  f" ssh-keyscan -p {self.port} 127.0.0.1 >> ~/.ssh/known_hosts 2>/dev/null")
        subprocess.run(["runuser", "-u", self.user, "--", "env", f"HOME={self.home}", "bash", "-c", script], check=True)
        with open(os.path.join(ssh, "id_ed25519.pub")) as f, open(self.authorized, "a") as out:
            out.write(f.read())
        self.write_alias(self.port)

    def test_b_a_computer_without_claude_code_added_and_used_for_a_shell(self):
        app = self.app
        self.give_alias_box()
        if app.execute("return !!document.querySelector('.rs-sheet');"):
            self.tap('.rs-head [data-act="close"]')
            app.wait_for("!document.querySelector('.rs-sheet')")
        app.open_settings_tab("hosts")
        # The hosts tab redraws as its reads land, which can swallow a click.
        app.click_until("#rs-add-computer", "!!document.querySelector('.rs-sheet #rs-target')", timeout=20,
                        ready="!!document.querySelector('#rs-add-computer') && !document.querySelector('#rs-add-computer').disabled")
        app.execute("const i = document.querySelector('#rs-target'); i.value = '';"
                    "i.dispatchEvent(new Event('input', {bubbles: true}));")
        app.send_keys("#rs-target", "box")
        self.tap('[data-act="connect"]')
        # An alias names neither user nor port: the computer is added as it is.
        app.wait_for("document.querySelector('[data-act=\"add-dest\"]')?.textContent === 'Add box and continue'",
                     timeout=60)
        self.tap('[data-act="add-dest"]')
        app.wait_for("!!document.querySelector('#rs-step-machine')", timeout=30)
        self.assertEqual(app.text_content(".rs-head h2"), "Set up box")
        with open(os.path.join(self.home, ".local", "share", "com.ondrel.workspace", "remote-hosts.json")) as f:
            saved = json.load(f)
        self.assertEqual(saved["hosts"], [{"alias": "box", "label": ""}])
        app.wait_for("!!document.querySelector('#set-hosts [data-host-setup=\"box\"]')", timeout=30)

        # Its folders, then on past the installs and the sign-in.
        self.tap('.rs-body [data-act="folders"]')
        self.wait_text("~/src · ~/ondrel-orchestrator")
        self.tap('.rs-body [data-act="next"]')
        app.wait_for("!!document.querySelector('#rs-step-install')")
        self.tap('.rs-body [data-act="next"]')
        app.wait_for("!!document.querySelector('#rs-step-signin')")
        self.wait_text("Claude Code is not on the computer yet.")
        app.screenshot("wizard-signin-missing")
        # No sign-in to do there; the step list goes on to git.
        self.tap('.rs-steps [data-act="goto"][data-step="git"]')
        app.wait_for("!!document.querySelector('#rs-step-git')")
        self.tap('.rs-head [data-act="close"]')
        app.wait_for("!document.querySelector('.rs-sheet')")

        # A shell on it from the composer.
        term = ".shell-term:not([hidden])"
        self.tap("#side-compose")
        app.wait_for("!document.getElementById('view-compose').hidden")
        self.tap("#compose-host [data-id='box']")
        app.wait_for("document.querySelector('#compose-host .is-on')?.dataset.id === 'box'")
        app.execute("document.getElementById('compose-folder').value = '~/src';")
        self.tap("#compose-agent [data-id='shell']")
        self.tap("#compose-start")
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Shell · running')",
                     timeout=120)
        self.assertTrue(app.text_content("#sess-head .sess-cwd").startswith("box: "), app.text_content("#sess-head .sess-cwd"))
        sid = app.execute("return document.querySelector('#sess-head').dataset.id;")
        app.send_keys(f"{term} .xterm-helper-textarea", "echo on-the-host-$((6*7))\ue007")
        app.wait_for(f"document.querySelector('{term} .xterm-rows')?.textContent.includes('on-the-host-42')", timeout=60)
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": [sid]})
        app.screenshot("wizard-host-shell")


if __name__ == "__main__":
    unittest.main()
