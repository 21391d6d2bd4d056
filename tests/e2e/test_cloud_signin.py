"""Connecting this computer to the team against the companion stand-in, with
a real desktop keyring: the sign-in in Settings › Account takes another
address for this sign-in only, shows the device code and its validity, opens
the service's own sign-in page once through the recorded opener, and says
who this computer is connected to once the stand-in is told the page was
confirmed; the stand-in checked the binding of all three device keys. Then a
task proposed on the Tasks page goes out signed ("Proposed task #12: …"), a
proposal set up with a stale time is refused ("Not proposed"), a cancel of a
second sign-in ends the tool at once; before it, the dialog "Connect this computer"
takes another address for its next sign-in and leaves the one going as it is."""
import json
import os
import shutil
import stat
import tempfile
import time
import unittest

import harness
from base import _Display
from test_access import start_keyring, stop_keyring
from test_tasks_page import SEEN, TasksWorld, js_click, open_tasks, task, toasts_contain

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
INSTANCE = "0b7e3c1a-9d2f-4e5a-8c6b-1f2e3d4c5b6a"
RECORDING_OPENER = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n"
ROUTES = [{"kind": "tasks.propose.prepare", "method": "POST", "path": "/v1/local/tasks/propose/prepare"},
          {"kind": "tasks.propose", "method": "POST", "path": "/v1/local/tasks/propose"}]
CONNECT = ["chat_key", "print_instance_key", "app_keys", "optin_key"]


@unittest.skipUnless(shutil.which("gnome-keyring-daemon") and os.path.exists(STANDIN),
                     "gnome-keyring or the stand-in is missing")
class CloudSignIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-signin-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        os.makedirs(os.path.join(cls.tmp, "keyring"))
        cls.keyring, cls.bus = start_keyring(os.path.join(cls.tmp, "keyring"))
        cls.addClassCleanup(stop_keyring, cls.keyring)
        cls.world = TasksWorld()
        cls.world.seed(os.path.join(cls.tmp, "home"))
        bin_dir = os.path.join(cls.world.home, "bin")
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(RECORDING_OPENER)
        os.chmod(opener, os.stat(opener).st_mode | stat.S_IXUSR)
        with open(os.path.join(cls.world.home, ".profile"), "a") as f:
            f.write(f"export PATH='{bin_dir}':\"$PATH\"\n")
        with open(os.path.join(cls.world.home, ".bash_profile"), "a") as f:
            f.write(f"export PATH='{bin_dir}':\"$PATH\"\n")
        cls.scenario(connected=False)
        cls.world.store([task(1, "open", "Fix login")], [])
        env = {"SHELL": "/bin/bash", "DBUS_SESSION_BUS_ADDRESS": cls.bus,
               "PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
        cls.app = harness.App(_Display(), env=env, home=cls.world.home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        cls.app.execute(SEEN)

    @classmethod
    def scenario(cls, connected, **extra):
        status = {"ok": True, "connected": True, "account": "u=ada@example.org;o=acme",
                  "user": {"id": "ada@example.org"}, "org": {"id": "acme"}, "role": "owner", "org_slug": "acme",
                  "instance_id": INSTANCE, "instance": {"id": INSTANCE}, "web_url": "https://ondrel.example"}
        if not connected:
            status = {"ok": True, "available": True, "connected": False}
        cls.world.scenario(routes=ROUTES, cloud_json=status, connect_wait=True,
                           commands={"cloud.connect": CONNECT, "tasks": [{"verb": "priority", "via": ["cli"]}]},
                           cli_commands={"cloud.connect": CONNECT}, **extra)

    def log(self, key):
        out = []
        try:
            with open(os.path.join(self.world.data, "standin.log")) as f:
                for line in f:
                    e = json.loads(line)
                    if key in e:
                        out.append(e[key])
        except FileNotFoundError:
            pass
        return out

    def opened(self):
        try:
            with open(os.path.join(self.world.home, "opened.txt")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def test_1_connect_binds_all_keys(self):
        app = self.app
        app.open_settings_tab("account")
        app.wait_for("!!document.querySelector('#ca-connect-btn')", timeout=60)
        where = "document.querySelector('#ca-signin-where')?.textContent || ''"
        self.assertIn("Signs in at cloud.ondrel.dev", app.execute(f"return {where};"))
        # Another address, for this sign-in only: a refused one is said under the field.
        app.click_until("#ca-signin-where [data-signin='addr-edit']", "!!document.querySelector('#signin-addr-screen')",
                        timeout=8, attempts=4)
        self.assertIn("For this sign-in only. Your Ondrel settings stay as they are.", app.execute(f"return {where};"))
        app.send_keys("#signin-addr-screen", "http://eu.ondrel.example\ue007")
        app.wait_for("document.querySelector('#ca-signin-where .signin-addr-err')?.textContent === "
                     "'Enter an https address with a host name only, such as https://cloud.ondrel.dev.'")
        app.execute("document.querySelector('#signin-addr-screen').value = 'https://EU.Ondrel.Example/';")
        app.click("#ca-signin-where [data-signin='addr-use']")
        app.wait_for(f"({where}).includes('Signs in at eu.ondrel.example (this sign-in only)')")

        app.click("#ca-connect-btn")
        app.wait_for("document.querySelector('#ca-signin')?.textContent.includes('Code WDJB-MJHT · valid until')", timeout=60)
        self.assertIn("The sign-in page opened in your browser. Check that it shows this code, then sign in. "
                      "This screen continues on its own.", app.text_content("#ca-signin"))
        self.assertFalse(app.execute("return !!document.querySelector('.ui-dialog');"))
        app.screenshot("account-sign-in-code")
        deadline = time.time() + 20
        while not self.opened() and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.opened(), ["https://cloud.ondrel.dev/device?user_code=WDJB-MJHT"])
        connect = self.log("connect")[-1]
        args = connect["args"]
        self.assertEqual(args[:6], ["cloud", "connect", "--json", "--no-browser", "--url", "https://eu.ondrel.example"])
        self.assertIn("--label", args)
        self.assertIn("--accept-runtime", args)
        self.assertEqual(args[-2:], ["--app-keys", "-"])
        self.assertEqual(connect["cwd"], self.world.home)
        self.assertEqual(connect["no_browser"], "1")
        self.assertTrue(connect["app_key"])
        self.assertEqual(self.log("bindings_verified")[-1], ["chat_key", "task_key", "optin_key"])

        self.scenario(connected=True)
        open(os.path.join(self.world.data, "connect-confirmed"), "w").close()
        # Connected: the card shows the account in place of the sign-in.
        app.wait_for("!!document.querySelector('#ca-kind')", timeout=30)
        self.assertFalse(app.execute("return !!document.querySelector('#ca-signin');"))
        self.assertEqual(len(self.opened()), 1)

    def propose(self, title):
        open_tasks(self.app)
        self.app.wait_for("!!document.querySelector('[data-tk-propose]')", timeout=60)
        js_click(self.app, "[data-tk-propose]")
        self.app.wait_for("!!document.querySelector('[data-tk-form=\"title\"]')")
        for name, value in (("title", title), ("acceptance", "It is done")):
            self.app.execute(f"const i = document.querySelector('[data-tk-form=\"{name}\"]'); i.value = {json.dumps(value)}; "
                             "i.dispatchEvent(new Event('input', {bubbles: true}));")
        js_click(self.app, "[data-tk-form-act=\"propose\"]")

    def test_2_signed_proposal(self):
        self.propose("Speed up the signed build")
        toasts_contain(self.app, "Proposed task #12: Speed up the signed build. Your team and your other computers see it now.")
        sent = [p for p in self.log("propose") if p["signed"]]
        self.assertTrue(sent and sent[-1]["verified"])

    def test_3_stale_proposal_is_not_signed(self):
        self.scenario(connected=True, signed_tasks={"signed_at_offset": -400})
        before = len(self.log("propose"))
        self.propose("A task set up long ago")
        self.app.wait_for("document.body.textContent.includes('Ondrel set this task up with a time that is not now')",
                          timeout=60)
        self.assertEqual(len(self.log("propose")), before)

    def test_5_a_cancel_ends_the_tool_at_once(self):
        self.scenario(connected=True)
        if os.path.exists(os.path.join(self.world.data, "connect-confirmed")):
            os.remove(os.path.join(self.world.data, "connect-confirmed"))
        run = int(time.time() * 1000) + 5_000_000
        self.app.execute("window.__signin = null;")
        before = len(self.log("connect"))
        self.app.execute(
            "window.__ondrel_ipc.invoke('cloud_trial_start', {run: arguments[0], signIn: true})"
            ".then(o => { window.__signin = o; }, e => { window.__signin = {error: String(e)}; });", run)
        deadline = time.time() + 30
        while len(self.log("connect")) == before and time.time() < deadline:
            time.sleep(0.1)
        # The tool runs now (it logged its start) and waits up to 60 s for
        # the confirmation that never comes: ended at once, it answers well
        # before then, however slow the machine.
        start = time.time()
        self.app.invoke("cloud_trial_cancel", {"run": run})
        self.app.wait_for("window.__signin !== null", timeout=30)
        self.assertLess(time.time() - start, 30)
        self.assertEqual(self.app.execute("return window.__signin.problem;"), "cancelled")

    def open_dialog(self):
        self.app.execute("document.querySelector('#side-acct').dispatchEvent("
                         "new CustomEvent('ui-change', {detail: 'connect', bubbles: true}));")
        self.app.wait_for("document.querySelector('.ui-dialog')?.textContent.includes('Connect this computer')",
                          timeout=30)

    def test_4_the_dialog_takes_another_address_for_the_next_sign_in(self):
        app = self.app
        self.scenario(connected=False)
        if os.path.exists(os.path.join(self.world.data, "connect-confirmed")):
            os.remove(os.path.join(self.world.data, "connect-confirmed"))
        before = len(self.log("connect"))
        self.open_dialog()
        app.wait_for("document.querySelector('#signin-view')?.textContent.includes('This dialog continues on its own.')",
                      timeout=60)
        self.assertIn("Signs in at cloud.ondrel.dev", app.text_content("#signin-view"))
        self.assertEqual(app.text_content(".ui-dialog [data-action=cancel]"), "Cancel")
        app.click("#signin-view [data-signin='addr-edit']")
        app.wait_for("!!document.querySelector('#signin-addr-dialog')")
        app.send_keys("#signin-addr-dialog", "https://eu.ondrel.example\ue007")
        app.wait_for("document.querySelector('#signin-view')?.textContent.includes('(this sign-in only)')")
        app.screenshot("dialog-sign-in-other-address")
        # The sign-in going keeps its address and its code: it is not started again.
        time.sleep(3)
        runs = self.log("connect")[before:]
        self.assertEqual(len(runs), 1)
        self.assertNotIn("--url", runs[0]["args"])
        self.assertIn("This dialog continues on its own.", app.text_content("#signin-view"))
        app.click(".ui-dialog [data-action='cancel']")
        app.wait_for("!document.querySelector('.ui-dialog')")
        # The next sign-in goes to the chosen address. A dialog opened before
        # the cancelled run has answered shows that run and starts nothing,
        # so it is opened again until a run starts.
        deadline = time.time() + 60
        while len(self.log("connect")) < before + 2 and time.time() < deadline:
            self.open_dialog()
            started = time.time() + 5
            while len(self.log("connect")) < before + 2 and time.time() < started:
                time.sleep(0.2)
            if len(self.log("connect")) < before + 2:
                app.click(".ui-dialog [data-action='cancel']")
                app.wait_for("!document.querySelector('.ui-dialog')")
        runs = self.log("connect")[before:]
        self.assertEqual(len(runs), 2)
        self.assertEqual(runs[1]["args"][4:6], ["--url", "https://eu.ondrel.example"])
        app.click(".ui-dialog [data-action='cancel']")
        app.wait_for("!document.querySelector('.ui-dialog')")

if __name__ == "__main__":
    unittest.main()
