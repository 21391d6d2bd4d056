import json
import os
import stat
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from base import AppTestCase, _Display


class LifecycleTest(AppTestCase):
    def test_a_second_copy_says_so_and_leaves_the_first_alone(self):
        # The running copy makes some of its folders a few seconds after
        # start (the logbook on its first entry): start from a settled folder.
        before, since = sorted(os.listdir(self.app.data_dir)), time.monotonic()
        while time.monotonic() - since < 2:
            time.sleep(0.2)
            now = sorted(os.listdir(self.app.data_dir))
            if now != before:
                before, since = now, time.monotonic()
        # The running copy's web view module, made to differ from the one
        # beside the program: a copy that gives up leaves it as it is.
        module = os.path.join(self.app.data_dir, "web-extensions", "libondrel-stream-extension.so")
        own_size = os.path.getsize(module)
        with open(module, "ab") as f:
            f.write(b"\0")
        started = time.monotonic()
        try:
            r = subprocess.run([os.environ["ONDREL_APP"]], env=self.app.env, capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(os.path.getsize(module), own_size + 1)
        finally:
            os.truncate(module, own_size)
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


class HostileDataFolderTest(AppTestCase):
    """Pipes and a link to an endless device planted under the data folder's
    file names neither hold the start nor freeze the interface: the window
    shows, the interface boots, and the files read as missing."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-home-")
        home = os.path.join(cls.root, "home")
        data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        for name in ("instance.lock", "workspace.json", "remote-hosted.txt"):
            os.mkfifo(os.path.join(data, name))
        os.symlink("/dev/zero", os.path.join(data, "avatar.png"))
        cls.app = harness.App(_Display(), home=home)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_the_window_shows_and_the_files_read_as_missing(self):
        self.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=30)
        self.assertIsNotNone(self.app.window_id())
        # The pipe reads as no workspace; should the page have saved its
        # state meanwhile, the saved file took the pipe's place whole.
        loaded = self.app.invoke("load_workspace")
        if loaded != {"ok": ""}:
            self.assertEqual(json.loads(loaded["ok"]).get("version"), 1, loaded)
            data = os.path.join(self.root, "home", ".local", "share", "com.ondrel.workspace")
            self.assertTrue(stat.S_ISREG(os.stat(os.path.join(data, "workspace.json")).st_mode))
        self.assertEqual(self.app.invoke("load_avatar"), {"ok": None})


class FailedStartTest(unittest.TestCase):
    """A hook settings file that cannot be written ends the start with the
    building error; what comes before it in the start has run, what comes
    after it has not."""

    def test_the_start_ends_with_the_guide_written_and_the_media_cache_kept(self):
        root = tempfile.mkdtemp(prefix="ondrel-e2e-home-")
        self.addCleanup(shutil.rmtree, root, True)
        home = os.path.join(root, "home")
        data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(os.path.join(data, "claude-hooks.json"))  # a folder: the file cannot take its place
        os.makedirs(os.path.join(data, "media-cache"))
        bad_hook_file = os.path.join(data, "claude-hooks-qv-replace-xyz.json")
        open(bad_hook_file, "w").close()
        run_dir = os.path.join(root, "run")
        os.makedirs(run_dir, mode=0o700)
        env = dict(os.environ, DISPLAY=os.environ["ONDREL_E2E_DISPLAY"], HOME=home,
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_RUNTIME_DIR=run_dir, NO_AT_BRIDGE="1", GTK_A11Y="none")
        env.pop("WAYLAND_DISPLAY", None)
        r = subprocess.run([harness.APP], env=env, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        fatal = [line for line in r.stderr.splitlines() if "error while building Ondrel" in line]
        self.assertEqual(len(fatal), 1, r.stderr)
        self.assertTrue(fatal[0].startswith("error while building Ondrel: "), fatal[0])
        self.assertTrue(os.path.isfile(os.path.join(data, "agent-help.md")))
        self.assertFalse(os.path.exists(bad_hook_file))
        self.assertEqual(sorted(n for n in os.listdir(data) if n.startswith("media-cache")), ["media-cache"])
