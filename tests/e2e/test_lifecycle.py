import os
import signal
import subprocess
import time

from base import AppTestCase


class LifecycleTest(AppTestCase):
    def test_a_second_copy_says_so_and_leaves_the_first_alone(self):
        before = sorted(os.listdir(self.app.data_dir))
        started = time.monotonic()
        r = subprocess.run([os.environ["ONDREL_APP"]], env=self.app.env, capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertGreater(time.monotonic() - started, 2.5)  # it retried the lock for about 3 s
        self.assertIn("Ondrel is already open", r.stderr)
        self.assertIn("two copies would run every session twice", r.stderr)
        self.assertEqual(sorted(os.listdir(self.app.data_dir)), before)
        self.assertEqual(self.app.invoke("quick_look_close"), {"ok": None})

    def test_menu_accelerator_reaches_the_page(self):
        self.app.execute("window.__menuEvents = []; window.__ondrel_ipc.listen('menu-settings', "
                         "p => window.__menuEvents.push(p));")
        self.app.key("ctrl+comma")
        self.app.wait_for("window.__menuEvents.length === 1")
        self.assertEqual(self.app.execute("return window.__menuEvents;"), [None])


class QuitTest(AppTestCase):
    def test_a_quit_with_unsaved_changes_asks_the_page_and_ends_cleanly(self):
        # The quit is held and the page asked; with no editor open the page
        # answers with code_quit at once, and the exit sequence runs.
        data = self.app.data_dir
        self.assertTrue(os.path.exists(os.path.join(data, "running")))
        self.assertEqual(self.app.invoke("code_unsaved", {"n": 2}), {"ok": None})
        pid = self.app.app_pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGTERM)  # the desktop asks the application to quit
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and os.path.exists(f"/proc/{pid}/exe"):
            time.sleep(0.05)
        self.assertFalse(os.path.exists(f"/proc/{pid}/exe"))
        self.assertFalse(os.path.exists(os.path.join(data, "running")))
