"""Preparing a computer through the set-up wizard, with the application
running as a throwaway account that is also the host's account (a private
sshd on loopback): Add computer, the host key trusted, an alias written,
the computer checked and its folders made, the companion tool installed
from a slow loopback download server (closing the sheet while it runs and
opening the host again shows the job), git access from the host to a bare
repository over ssh://127.0.0.1, the project cloned, Claude Code's login
in the wizard's terminal on the host, Done. Runs only as root
(it adds the account)."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import time
import unittest

import harness
import test_add_computer_account as account

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "downloads", "download_server.py")
TAILSCALE_DIR = os.path.realpath(os.path.join(HERE, "..", "..", "standins", "tailscale"))
STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
FAKE_CLAUDE = """#!/bin/sh
m="$HOME/.fake-claude-signed-in"
case "$1 $2" in
  "--version "*) echo "2.1.349 (Claude Code)" ;;
  "auth status") if [ -e "$m" ]; then echo '{"loggedIn": true, "authMethod": "claude.ai"}'; else echo '{"loggedIn": false}'; fi ;;
  "auth login") echo "Open https://claude.ai/oauth/authorize?code=e2e to sign in"; printf 'Paste code here: '; read c
    [ "$c" = e2e-code ] && touch "$m" && echo "Login successful." ;;
esac
"""
TARGETS = ["x86_64-unknown-linux-gnu", "x86_64-unknown-linux-musl", "aarch64-unknown-linux-gnu",
           "aarch64-unknown-linux-musl", "aarch64-apple-darwin", "x86_64-apple-darwin"]


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class PrepareComputer(account.AddComputerAsAccount):
    """The account world of adding a computer, with the download pins in the
    application's environment and a project whose origin the host reaches."""

    @classmethod
    def setUpClass(cls):
        cls.server = None

        def prepare():
            cls.prepare_account()
            cls.start_downloads()
            cls.tailscale = os.path.join(cls.tmp, "tailscale.json")
            return {"ONDREL_TEST_HOST_INSTALLS": cls.pins, "TAILSCALE_STANDIN": cls.tailscale}

        cls.start_world("ondrel-e2e-prep-", prepare)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    @classmethod
    def as_user(cls, script):
        subprocess.run(["runuser", "-u", cls.user, "--", "env", f"HOME={cls.home}", "bash", "-c", script],
                       check=True, capture_output=True)

    @classmethod
    def prepare_account(cls):
        cls.repo_url = f"ssh://{cls.user}@127.0.0.1:{cls.port}{cls.home}/repo.git"
        cls.project = os.path.join(cls.home, "work", "app")
        cls.as_user(
            "set -e; mkdir -p ~/.ssh && chmod 700 ~/.ssh; ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519;"
            f"git init -q --bare ~/repo.git; git init -q {cls.project}; cd {cls.project};"
            "echo hello > README; git add README; git -c user.email=a@b -c user.name=a commit -qm one;"
            f"git remote add origin '{cls.repo_url}'; git push -q ~/repo.git HEAD:refs/heads/main;"
            "git --git-dir ~/repo.git symbolic-ref HEAD refs/heads/main")
        # The login shell finds the Tailscale stand-in.
        with open(os.path.join(cls.home, ".profile"), "a") as f:
            f.write(f'export PATH="{TAILSCALE_DIR}:$PATH"\n')
        with open(os.path.join(cls.home, ".ssh", "id_ed25519.pub")) as f, open(cls.authorized, "w") as out:
            out.write(f.read())
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "app"}]}, f)
        subprocess.run(["chown", "-R", f"{cls.user}:", os.path.join(cls.home, ".local")], check=True)

    @classmethod
    def start_downloads(cls):
        www = os.path.join(cls.tmp, "www", "rel", "v3.12.17")
        os.makedirs(www)
        archive = os.path.join(cls.tmp, "ondrel.tar.gz")
        with tarfile.open(archive, "w:gz") as t:
            t.add(STANDIN, arcname="ondrel")
        with open(archive, "rb") as f:
            sum_ = hashlib.sha256(f.read()).hexdigest()
        for target in TARGETS:
            shutil.copy(archive, os.path.join(www, f"ondrel-{target}.tar.gz"))
        # The download waits while this file exists: the test closes and
        # opens the sheet during it, however slow the machine.
        cls.hold = os.path.join(cls.tmp, "hold-download")
        cls.server = subprocess.Popen([sys.executable, SERVER, "--root", os.path.join(cls.tmp, "www"), "--log",
                                       os.path.join(cls.tmp, "requests.log"), "--slow-ms", "200",
                                       "--hold", cls.hold],
                                      stdout=subprocess.PIPE, text=True)
        port = int(cls.server.stdout.readline())
        cls.pins = os.path.join(cls.tmp, "pins.json")
        with open(cls.pins, "w") as f:
            json.dump({"release_base": f"http://127.0.0.1:{port}/rel", "checksums": {t: sum_ for t in TARGETS}}, f)
        os.chmod(cls.pins, 0o644)

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            cls.server.terminate()
            cls.server.wait(10)
        super().tearDownClass()

    # Adding a computer's own test runs in its module.
    test_from_an_unknown_host_to_a_written_alias = None

    def step_text(self):
        return self.app.text_content(".rs-body")

    def wait_text(self, text, timeout=60):
        self.app.wait_for(f"(document.querySelector('.rs-body')?.textContent ?? '').includes({json.dumps(text)})",
                          timeout=timeout)

    def press(self, css, timeout=30):
        self.app.wait_for(f"!!document.querySelector({json.dumps(css)}) && "
                          f"!document.querySelector({json.dumps(css)}).disabled", timeout=timeout)
        self.app.click(css)

    def test_add_check_install_git_clone_done(self):
        app = self.app
        app.open_settings_tab("hosts")
        app.click("#rs-add-computer")
        app.wait_for("!!document.querySelector('.rs-sheet')")
        app.send_keys("#rs-target", f"{self.user}@127.0.0.1:{self.port}")
        self.press('[data-act="connect"]')
        self.press('[data-act="scan-host"]', timeout=60)
        self.press('[data-act="trust-host"]', timeout=60)
        self.app.wait_for("!!document.querySelector('#rs-alias')", timeout=60)
        app.execute("const i = document.querySelector('#rs-alias'); i.value = 'e2ebox';"
                    "i.dispatchEvent(new Event('input', {bubbles: true}));")
        self.wait_text("Host e2ebox")
        app.screenshot("prepare-connect")
        self.press('[data-act="alias-write"]')

        # Check the computer: the folders are made.
        self.wait_text("App folders", timeout=90)
        self.press('[data-act="folders"]')
        self.wait_text("~/src · ~/ondrel-orchestrator", timeout=60)
        self.assertTrue(os.path.isdir(os.path.join(self.home, "ondrel-orchestrator")))
        app.screenshot("prepare-machine")
        self.press('[data-act="next"]')

        # Install, closed while it downloads and opened again.
        open(self.hold, "w").close()
        self.press('[data-act="install"][data-what="ondrel"]')
        app.wait_for("!!document.querySelector('[data-job-running]')", timeout=30)
        app.screenshot("prepare-install-running")
        app.click('.rs-head [data-act="close"]')
        app.wait_for("document.body.textContent.includes('Setup keeps running on the computer.')")
        app.wait_for("!document.querySelector('.rs-sheet')")
        self.press('[data-host-setup="e2ebox"]')
        app.wait_for("!!document.querySelector('.rs-sheet')")
        self.press('[data-act="goto"][data-step="install"]')
        app.wait_for("!!document.querySelector('[data-job-running]')", timeout=30)
        # The job's events reached the journey while the sheet was closed.
        self.wait_text("Downloading Ondrel 3.12.17 for x86_64-unknown-linux-gnu", timeout=60)
        self.wait_text(" MB of ", timeout=60)
        os.remove(self.hold)
        app.wait_for("!document.querySelector('[data-job-running]') && "
                     "!document.querySelector('[data-act=\"install\"][data-what=\"ondrel\"]')", timeout=180)
        self.assertNotIn("Ondrel is not installed", self.step_text())
        self.assertTrue(os.path.exists(os.path.join(self.home, ".local", "bin", "ondrel")))

        # Git access from the host, then the clone. The host's own key reaches
        # the origin: the step is done before the computer's key is made, and
        # nothing in it says "To do" (the key is offered, not asked for).
        self.press('[data-act="goto"][data-step="git"]')
        app.wait_for("document.querySelector('.rs-step[data-step=\"git\"]')?.getAttribute('aria-label')"
                     ".endsWith(', done')", timeout=120)
        self.assertEqual(app.execute("return [...document.querySelectorAll('.rs-body .rs-badge')].map(b => b.textContent);"),
                         ["Done"])
        self.assertIn("Make or show the computer's key", self.step_text())
        self.press('[data-act="install"][data-what="git_key"]', timeout=60)
        # The project's origin row, titled by the project, is done.
        self.wait_text("Add it once as your user key, or per repository as a deploy key.", timeout=120)
        app.wait_for("[...document.querySelectorAll('.rs-body .rs-row-done')]"
                     f".some(r => r.textContent.includes({json.dumps(self.repo_url)}))", timeout=120)
        app.screenshot("prepare-git")
        self.press('[data-act="goto"][data-step="projects"]')
        self.press('[data-act="clone"]', timeout=30)
        cloned = os.path.join(self.home, "src", "app")
        app.wait_for("!document.querySelector('[data-job-running]') && "
                     "!!document.querySelector('.rs-body .rs-row-done')", timeout=120)
        self.assertIn(cloned, self.step_text())
        with open(os.path.join(cloned, "README")) as f:
            self.assertEqual(f.read(), "hello\n")
        # Claude Code's own login in the wizard's terminal on the host (a
        # stand-in claude that takes a pasted code).
        self.as_user("mkdir -p ~/.local/bin && cat > ~/.local/bin/claude <<'EOF'\n" + FAKE_CLAUDE + "EOF\n"
                     "chmod 755 ~/.local/bin/claude")
        self.press('[data-act="goto"][data-step="machine"]')
        self.press('[data-act="check"]')
        self.wait_text("2.1.349")
        self.press('[data-act="goto"][data-step="signin"]')
        self.press('[data-act="login-start"]', timeout=60)
        app.wait_for("(document.querySelector('#rs-term')?.textContent ?? '').includes('Paste code here:')", timeout=60)
        self.wait_text("Waiting")
        # Stop ends the login there and then; it can be started again.
        self.press('[data-act="login-stop"]')
        app.wait_for("(document.querySelector('#rs-term')?.textContent ?? '').includes('[ended]')", timeout=30)
        self.wait_text("The login ended without a sign-in. Start it again.")
        self.press('[data-act="login-start"]', timeout=60)
        app.wait_for("(document.querySelector('#rs-term')?.textContent ?? '').includes('Paste code here:')", timeout=60)
        self.wait_text("Waiting")
        app.screenshot("prepare-signin")
        app.send_keys("#rs-term textarea", "e2e-code\r")
        self.wait_text("uses your subscription.", timeout=60)
        self.assertTrue(os.path.exists(os.path.join(self.home, ".fake-claude-signed-in")))

        # Adding the computer left the default alone; the wizard's own step
        # makes it the default, and then no step is left open.
        self.press('[data-act="goto"][data-step="default"]')
        self.press("#rs-default")
        app.wait_for("!!document.querySelector('#rs-default')?.checked", timeout=30)
        self.press('[data-act="goto"][data-step="done"]')
        self.wait_text("e2ebox is ready")
        self.assertNotIn("still open", self.step_text())
        app.screenshot("prepare-done")

    def test_machine_suggestions_from_tailscale(self):
        with open(self.tailscale, "w") as f:
            json.dump({"BackendState": "Running", "Peer": {
                "a": {"HostName": "gpu-box", "DNSName": "gpu-box.tail-a.", "TailscaleIPs": ["100.64.0.7"],
                      "Online": True},
                "b": {"DNSName": "pi.tail-a.", "Online": False}}}, f)
        os.chmod(self.tailscale, 0o644)
        ts = self.app.invoke("machine_suggestions")["ok"]["tailscale"]
        self.assertEqual(ts, {"state": "ok", "peers": [
            {"name": "gpu-box", "dns": "gpu-box.tail-a", "ip": "100.64.0.7", "online": True},
            {"name": "pi", "dns": "pi.tail-a", "online": False}]})
        with open(self.tailscale, "w") as f:
            f.write("")
        self.assertEqual(self.app.invoke("machine_suggestions")["ok"]["tailscale"],
                         {"state": "stopped", "peers": [], "note": "Tailscale is not running."})
        with open(self.tailscale, "w") as f:
            f.write("hang\n")
        started = time.monotonic()
        ts = self.app.invoke("machine_suggestions")["ok"]["tailscale"]
        self.assertEqual(ts, {"state": "error", "peers": [], "note": "Tailscale did not answer."})
        self.assertGreaterEqual(time.monotonic() - started, 3)


if __name__ == "__main__":
    unittest.main()
