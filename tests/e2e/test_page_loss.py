"""The page's web process ends under the window (killed here, as a crash
would end it): the window loads its page again by itself and the shell
sessions come back attached, their output drawn and typing echoed. A page
lost again and again in a short time is not reloaded by itself: the window
says so and its own Reload button brings the page back."""
import os
import signal
import subprocess
import time
import unittest

from base import _Display, alive
import harness

TERM = ".shell-term:not([hidden])"
ENTER = "\ue007"


def web_processes(app_pid):
    """The application's running WebKit web processes (its children by that
    name; one killed stays a child until the application reaps it, which on
    a busy computer can come after the application has logged the loss)."""
    try:
        with open(f"/proc/{app_pid}/task/{app_pid}/children") as f:
            children = [int(p) for p in f.read().split()]
    except OSError:
        return []
    found = []
    for pid in children:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitWebProces") and alive(pid):
                    found.append(pid)
        except OSError:
            pass
    return found


class PageLossTest(unittest.TestCase):
    def setUp(self):
        self.app = harness.App(_Display(), env={"SHELL": "/bin/bash"})
        self.addCleanup(self.app.close)
        self.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        self.log_seen = 0

    def open_shell(self, name):
        """Starts a shell session in a folder of its own; answers its id."""
        folder = os.path.join(self.app.home, name)
        os.makedirs(folder, exist_ok=True)
        app = self.app
        if app.execute("return document.getElementById('view-compose').hidden;"):
            app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.wait_for("!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];", folder)
        app.click("#compose-agent [data-id='shell']")
        before = set(self.rows())
        app.click("#compose-start")
        app.wait_for(f"document.querySelectorAll('#side-sessions [data-session]').length === {len(before) + 1}")
        sid = [r for r in self.rows() if r not in before][0]
        self.shows(sid, name)
        return sid

    def rows(self):
        return self.app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')]"
                                ".map(r => r.dataset.session);")

    def shows(self, sid, text, timeout=60):
        """Shows the session until its terminal draws `text` (spacing aside)."""
        want = "".join(text.split())
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                self.app.click(f"#side-sessions [data-session='{sid}']")
                drawn = self.app.execute(f"return document.querySelector('{TERM}')?.dataset.id === arguments[0] &&"
                                         f" document.querySelector('{TERM} .xterm-rows')?.textContent"
                                         ".replace(/\\s+/g, '').includes(arguments[1]);", sid, want)
                if drawn:
                    return
            except harness.WebDriverError:
                pass
            time.sleep(0.3)
        got = self.app.execute(f"return document.querySelector('{TERM} .xterm-rows')?.textContent;")
        self.fail(f"{text!r} did not show in {sid}; the terminal shows:\n{got}")

    def type(self, sid, text):
        # Attaching again, the terminal may not take keys yet.
        deadline = time.time() + 30
        while True:
            self.app.click(f"#side-sessions [data-session='{sid}']")
            try:
                self.app.send_keys(f"{TERM} .xterm-helper-textarea", text.replace("\n", ENTER))
                return
            except harness.WebDriverError as e:
                if "not interactable" not in str(e) or time.time() > deadline:
                    raise
            time.sleep(0.2)

    def wait_stored(self, *ids):
        """The page stores its sessions a moment after they start."""
        deadline = time.time() + 20
        while not all(sid in str(self.app.invoke("load_workspace").get("ok")) for sid in ids):
            self.assertLess(time.time(), deadline, "the page did not store its sessions")
            time.sleep(0.1)

    def lose_page(self):
        """Kills the page's web process; answers once the ones killed are gone."""
        self.app.execute("window.__before_loss = true;")
        pids = web_processes(self.app.app_pid())
        self.assertTrue(pids, "the application has no web process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        deadline = time.time() + 20
        while any(alive(p) for p in pids) and time.time() < deadline:
            time.sleep(0.05)

    def wait_page_back(self):
        deadline = time.time() + 60
        while not any(told in self.app_log()[self.log_seen:] for told in ("; reloading\n", "reloading the page on request")):
            self.assertLess(time.time(), deadline, "the page was not reloaded")
            time.sleep(0.1)
        self.log_seen = len(self.app_log())
        self.app.reconnect()
        self.app.wait_for("!window.__before_loss && document.documentElement.dataset.booted === '1'", timeout=60)

    def app_log(self):
        self.app.log.flush()
        with open(self.app.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_a_lost_page_comes_back_with_its_sessions(self):
        first = self.open_shell("one")
        self.type(first, "echo mark''er$((6*7))\n")
        self.shows(first, "marker42")
        second = self.open_shell("two")
        self.wait_stored(first, second)
        programs = {m["id"]: (m["keeper"], m["child"]) for m in self.app.kept_sessions()}
        self.assertEqual(set(programs), {first, second})

        self.lose_page()
        self.wait_page_back()
        self.assertIn("the page's process ended (it crashed); reloading", self.app_log())
        self.app.wait_for("document.querySelectorAll('#side-sessions [data-session]').length === 2", timeout=30)
        self.assertEqual(sorted(self.rows()), sorted([first, second]))
        # The output from before the loss is drawn again, and both shells
        # still take keys and answer.
        self.shows(first, "The window's page stopped; this session kept running.")
        self.shows(first, "marker42")
        self.app.screenshot("page-loss-reattached")
        self.type(second, "echo ba''ck$((50+8))\n")
        self.shows(second, "back58")
        self.type(first, "echo ag''ain$((90+9))\n")
        self.shows(first, "again99")
        # The same programs under the same keepers.
        self.assertEqual({m["id"]: (m["keeper"], m["child"]) for m in self.app.kept_sessions()}, programs)

    def test_a_page_lost_again_and_again_waits_for_reload(self):
        sid = self.open_shell("loop")
        self.type(sid, "echo lo''op$((3*3))\n")
        self.shows(sid, "loop9")
        self.wait_stored(sid)
        for _ in range(2):
            self.lose_page()
            self.wait_page_back()
        self.lose_page()
        deadline = time.time() + 30
        while "not reloading it" not in self.app_log():
            self.assertLess(time.time(), deadline, "the third loss was not told")
            time.sleep(0.1)
        # The page stays gone: no web process is started for it again.
        self.assertEqual(web_processes(self.app.app_pid()), [])
        if harness.ARTIFACTS:
            subprocess.run(["import", "-window", "root", os.path.join(harness.ARTIFACTS, "page-loss-notice.png")],
                           env=self.app.env, check=False)
        # The notice's Reload button has the keys.
        self.app.key("Return")
        self.wait_page_back()
        self.assertIn("reloading the page on request", self.app_log())
        self.shows(sid, "loop9")
        self.type(sid, "echo ok''ay$((2+2))\n")
        self.shows(sid, "okay4")


if __name__ == "__main__":
    unittest.main()
