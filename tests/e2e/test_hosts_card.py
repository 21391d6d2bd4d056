"""Settings › Remote computers against a private sshd on loopback (the
application running as a throwaway account that is also the host's account,
reached as the alias "box"; a second alias "gone" points at a closed port):
each host is probed when the card is drawn and shows its readiness, sign-in,
what is open and its status line; "Check" probes again; "Sign in" runs
Claude Code's sign-in there in a terminal of its own; "Make default", the
Orchestrator's switch, the proxy choice and this computer's pool are saved
to remote-hosts.json; a host session's menu shows the host's last probe;
"Remove" asks first when sessions are on the host and closes them, then
closes the host's shared connection and takes it off the list.
Runs only as root (it adds the account)."""
import glob
import json
import os
import shutil
import subprocess
import time
import unittest

import test_add_computer_account as account
from base import choose_option, compose_shell, saved_workspace_in
from harness import toast_shown
from test_move_sheet import STANDIN
from test_prepare_computer import FAKE_CLAUDE

CARD = "#rs-hosts-card"
MENU = ".ui-menu.is-actions"
SESSION = "5f0c8a52-6c1e-4d8e-9a51-0c3b7d9e2f10"


def block(alias):
    return f'{CARD} .rs-host[data-host="{alias}"]'


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class HostsCard(account.AddComputerAsAccount):
    test_from_an_unknown_host_to_a_written_alias = None

    @classmethod
    def setUpClass(cls):
        cls.start_world("ondrel-e2e-hosts-card-", cls.prepare)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    @classmethod
    def as_user(cls, script):
        subprocess.run(["runuser", "-u", cls.user, "--", "env", f"HOME={cls.home}", "bash", "-c", script],
                       check=True, capture_output=True, text=True)

    @classmethod
    def prepare(cls):
        cls.as_user(
            "set -e; mkdir -p ~/.ssh ~/.local/bin ~/src && chmod 700 ~/.ssh;"
            "ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519;"
            f"ssh-keyscan -p {cls.port} 127.0.0.1 > ~/.ssh/known_hosts 2>/dev/null")
        cls.write_alias(cls.port)
        with open(os.path.join(cls.home, ".ssh", "config"), "a") as f:
            f.write(f"Host gone\n  HostName 127.0.0.1\n  Port {account.free_port()}\n  User {cls.user}\n"
                    "  ConnectTimeout 3\n")
        with open(os.path.join(cls.home, ".ssh", "id_ed25519.pub")) as f, open(cls.authorized, "w") as out:
            out.write(f.read())
        bin_dir = os.path.join(cls.home, ".local", "bin")
        with open(os.path.join(bin_dir, "claude"), "w") as f:
            f.write(FAKE_CLAUDE)
        os.chmod(os.path.join(bin_dir, "claude"), 0o755)
        open(os.path.join(cls.home, ".fake-claude-signed-in"), "w").close()
        shutil.copy(STANDIN, os.path.join(bin_dir, "ondrel"))
        cls.data_dir = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(cls.data_dir, exist_ok=True)
        with open(os.path.join(cls.data_dir, "remote-hosts.json"), "w") as f:
            json.dump({"hosts": [{"alias": "box", "label": "Box"}, {"alias": "gone", "label": ""}], "default": "local"}, f)
        # A shell session on the host, parked: its menu shows the host's probe.
        with open(os.path.join(cls.data_dir, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "sessions": [
                {"id": SESSION, "name": "On box", "kind": "shell", "cwd": "~/src", "host": "box", "rcwd": "~/src"}]}, f)
        subprocess.run(["chown", "-R", f"{cls.user}:", cls.home], check=True)
        return None

    def saved(self):
        with open(os.path.join(self.data_dir, "remote-hosts.json")) as f:
            return json.load(f)

    def wait_saved(self, test, what):
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                if test(self.saved()):
                    return self.saved()
            except (OSError, ValueError):
                pass
            time.sleep(0.2)
        self.fail(f"remote-hosts.json never had {what}: {self.saved()}")

    def readiness(self, alias, word, timeout=90):
        self.app.wait_for(f"document.querySelector({json.dumps(block(alias) + ' [data-readiness]')})"
                          f"?.dataset.readiness === {json.dumps(word)}", timeout=timeout)

    def text(self, css):
        return self.app.execute("return document.querySelector(arguments[0])?.textContent ?? '';", css)

    def buttons(self, alias):
        return self.app.execute("return [...document.querySelectorAll(arguments[0] + ' .rs-host-actions button')]"
                                ".map(b => b.textContent);", block(alias))

    def press(self, css):
        self.app.wait_for(f"!!document.querySelector({json.dumps(css)}) && !document.querySelector({json.dumps(css)}).disabled",
                          timeout=30)
        self.app.execute("document.querySelector(arguments[0]).click();", css)

    def session_menu(self):
        css = f"#side-sessions [data-session='{SESSION}']"
        self.app.wait_for(f"!!document.querySelector({json.dumps(css)})", timeout=30)
        self.app.execute("const el = document.querySelector(arguments[0]); const r = el.getBoundingClientRect();"
                         "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
                         " clientX: r.left + 20, clientY: r.top + 8}));", css)
        self.app.wait_for(f"!!document.querySelector('{MENU}')", timeout=30)
        entries = self.app.execute(
            f"return [...document.querySelectorAll('{MENU} .ui-menu-i')].map(b => "
            "[b.querySelector('.ui-menu-l').firstChild.textContent, b.querySelector('.ui-menu-n')?.textContent ?? '']);")
        self.app.execute("document.body.click();")
        self.app.wait_for(f"!document.querySelector('{MENU}')")
        return entries

    def test_a_host_without_ondrel_raises_no_message_toast(self):
        """Ondrel missing there, as its set-up says: the Messages view's read
        of the host fails without a toast about it."""
        app = self.app
        ondrel = os.path.join(self.home, ".local", "bin", "ondrel")
        os.rename(ondrel, ondrel + ".away")
        try:
            app.open_settings_tab("hosts")
            app.pointer_click(block("box") + " [data-host-check]")
            app.wait_for(f"document.querySelector({json.dumps(block('box'))}).textContent.includes('no Ondrel')", timeout=60)
            app.open_session(SESSION, inspector=False)
            deadline = time.time() + 20
            while time.time() < deadline:
                said = app.execute("return [...document.querySelectorAll('.ui-toast-t')].map(t => t.textContent);")
                self.assertFalse([t for t in said if "messages are not coming in" in t], said)
                time.sleep(0.5)
        finally:
            os.rename(ondrel + ".away", ondrel)
            app.open_settings_tab("hosts")
            self.press(block("box") + " [data-host-check]")
            self.readiness("box", "Ready")

    def test_b_a_start_on_a_host_that_cannot_be_reached_gives_its_error(self):
        app = self.app
        compose_shell(app, "~/src", host="gone")
        said = app.wait_for("!document.getElementById('compose-error').hidden"
                            " && document.getElementById('compose-error').textContent", timeout=60)
        self.assertRegex(said, r"^gone cannot be reached: gone cannot be reached \(.*Connection refused\)\.$")
        app.pointer_click("#compose-host [data-id='local']")

    def test_the_card_from_probe_to_removal(self):
        app = self.app
        app.open_settings_tab("hosts")
        # Probed when drawn: box is ready, gone cannot be reached.
        self.readiness("box", "Ready")
        self.readiness("gone", "Unreachable")
        box = self.text(block("box"))
        for words in ("Box", "box", "Subscription", "Claude 2.1.349", "Ondrel ", "governor off", "cores free", " GB free"):
            self.assertIn(words, box)
        self.assertEqual(self.buttons("box"), ["Check", "Make default", "Checklist", "Remove"])
        self.assertEqual(self.buttons("gone"), ["Check", "Make default", "Fix · 1 open", "Remove"])
        said = self.text(block("gone") + " .rs-host-status").strip()
        self.assertTrue(said)
        # Checked again, a host keeps its last answer in sight meanwhile.
        self.press(block("gone") + " [data-host-check]")
        self.readiness("gone", "Checking…")
        self.assertEqual(self.text(block("gone") + " .rs-host-status").strip(), said)
        self.readiness("gone", "Unreachable")
        app.screenshot("hosts-card")

        # The session menu of a host session: the host's last probe.
        entries = self.session_menu()
        [probe] = [e for e in entries if e[0] in ("Connected", "Not ready")]
        self.assertEqual(probe[0], "Connected")
        self.assertRegex(probe[1], r"^\d+ ms · \d+ cores · \d+ GB free$")
        self.assertIn(["Check again", "Box"], entries)
        app.open_settings_tab("hosts")

        # Signed out there: "Check" finds it not ready, with a Sign in button.
        os.remove(os.path.join(self.home, ".fake-claude-signed-in"))
        self.press(block("box") + " [data-host-check]")
        self.readiness("box", "Not ready")
        self.assertEqual(self.buttons("box"), ["Check", "Sign in", "Make default", "Fix · 1 open", "Remove"])

        # "Sign in": Claude Code's own sign-in runs on the host in a terminal
        # session of its own.
        self.press(block("box") + " [data-host-signin]")
        app.wait_for("document.getElementById('shell-tabs')?.textContent.includes('Sign in · Claude on Box')", timeout=30)
        term = ".shell-term:not([hidden])"
        app.wait_for(f"(document.querySelector('{term} .xterm-rows')?.textContent ?? '').includes('Paste code here')",
                     timeout=60)
        app.send_keys(f"{term} .xterm-helper-textarea", "e2e-code\r")
        marker = os.path.join(self.home, ".fake-claude-signed-in")
        deadline = time.time() + 30
        while not os.path.exists(marker) and time.time() < deadline:
            time.sleep(0.2)
        self.assertTrue(os.path.exists(marker), "the sign-in on the host did not finish")
        # Its end probes the host again, so the card learns the new sign-in.
        app.open_settings_tab("hosts")
        self.readiness("box", "Ready")
        self.assertEqual(self.buttons("box"), ["Check", "Make default", "Checklist", "Remove"])

        # Where new sessions and the Orchestrator run.
        self.assertEqual(app.execute("return document.getElementById('rs-queen-remote-switch').disabled;"), True)
        self.press(block("box") + " [data-host-default]")
        self.wait_saved(lambda r: r["default"] == "box", "default box")
        app.wait_for(f"document.querySelector({json.dumps(block('box'))}).textContent.includes('Default')")
        self.assertEqual(self.buttons("box"), ["Check", "Make default", "Checklist", "Remove"])
        app.wait_for("!document.getElementById('rs-queen-remote-switch').disabled")
        self.assertEqual(app.execute("return document.getElementById('rs-queen-remote-switch').getAttribute('aria-checked');"),
                         "true")
        self.press("#rs-queen-remote-switch")
        self.wait_saved(lambda r: r["queen_remote"] is False, "queen_remote false")

        # The proxy choice, per host.
        choose_option(app, "#rs-no-proxy-box", "Refuse")
        saved = self.wait_saved(lambda r: r["hosts"][0].get("no_proxy") == "refuse", "box refusing")
        self.assertNotIn("no_proxy", saved["hosts"][1])

        # This computer's pool.
        self.assertFalse(app.execute("return !!document.getElementById('rs-pool-slots');"))
        self.press("#rs-pool-on")
        self.wait_saved(lambda r: r.get("mac_agents", {}).get("on") is True, "the pool on")
        app.wait_for("!!document.getElementById('rs-pool-slots')")
        choose_option(app, "#rs-pool-slots", "6")
        self.wait_saved(lambda r: r["mac_agents"]["slots"] == 6, "six slots")
        app.execute("const i = document.getElementById('rs-pool-folder'); i.focus();")
        app.send_keys("#rs-pool-folder", "~/lanes/\ue007")
        self.wait_saved(lambda r: r["mac_agents"]["folders"] == ["~/build/mac-lanes", "~/lanes"], "the added folder")
        self.press('[data-pool-remove="~/build/mac-lanes"]')
        self.wait_saved(lambda r: r["mac_agents"]["folders"] == ["~/lanes"], "one folder")
        self.press('[data-pool-remove="~/lanes"]')
        self.wait_saved(lambda r: r["mac_agents"]["folders"] == [], "no folder")
        app.wait_for(f"document.querySelector('{CARD}').textContent.includes('No folders on this computer')")
        app.screenshot("hosts-card-pool")

        # Removed from the card: its shared connection goes, and the default
        # with it.
        # (In the data folder, or under ~/.ssh when that path is too long.)
        sockets = [os.path.join(self.data_dir, "ssh", "cm-*"), os.path.join(self.home, ".ssh", "cloud-cm", "cm-*")]

        def shared():
            return [p for pattern in sockets for p in glob.glob(pattern)]
        self.assertTrue(shared(), "the probes left no shared connection")
        self.press(block("gone") + " [data-host-remove]")
        self.wait_saved(lambda r: [h["alias"] for h in r["hosts"]] == ["box"], "gone removed")
        # Ondrel gone from Box after its check: the Messages view's read of
        # it fails, and says so until Box is removed.
        ondrel = os.path.join(self.home, ".local", "bin", "ondrel")
        os.rename(ondrel, ondrel + ".away")
        self.addCleanup(os.rename, ondrel + ".away", ondrel)
        not_coming = toast_shown("Your computer Box (over SSH): messages are not coming in.")
        app.wait_for(not_coming, timeout=60)

        # Box has a session: the person is asked first, and a no keeps all.
        dialog = ".ui-veil .ui-dialog"
        for answer in ("Escape", "remove"):
            # Scrolled to, as a person does at the card's foot.
            app.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});",
                        block("box") + " [data-host-remove]")
            app.pointer_click(block("box") + " [data-host-remove]")
            app.wait_for(f"!!document.querySelector('{dialog}')", timeout=30)
            self.assertEqual(self.text(f"{dialog} h2"), "Remove Box?")
            self.assertEqual(self.text(f"{dialog} .ui-dialog-lead"),
                             "1 session runs on Box: “On box”. Removing the computer closes it here.")
            if answer == "Escape":
                app.key("Escape")
                app.wait_for(f"!document.querySelector('{dialog}')")
                self.assertEqual([h["alias"] for h in self.saved()["hosts"]], ["box"])
            else:
                app.screenshot("hosts-card-remove-asks")
                app.pointer_click(f"{dialog} [data-action='remove']")
        saved = self.wait_saved(lambda r: r["hosts"] == [], "no hosts")
        app.wait_for(f"!({not_coming})", timeout=10)
        # Its session is closed, not attaching to a computer no longer listed.
        app.wait_for(f"!document.querySelector(\"#side-sessions [data-session='{SESSION}']\")", timeout=30)
        saved_workspace_in(self, self.data_dir, lambda d: not [x for x in d.get("sessions", []) if x.get("host")], 30)
        self.assertEqual(saved["default"], "local")
        app.wait_for("document.getElementById('rs-hosts')?.innerHTML === ''")
        deadline = time.time() + 20
        while shared() and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(shared(), [])


if __name__ == "__main__":
    unittest.main()
