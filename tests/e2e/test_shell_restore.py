"""Shells opened from the Shell view outlive the application under their
keepers: killed with SIGKILL, the application starts again in the same home
and the page shows those shells again, attached to their running programs,
with their output and typing; a shell closed before is not brought back."""
import os
import shutil
import signal
import tempfile
import time
import unittest

from base import _Display, alive, wait_stored_on_disk
import harness

ENTER = "\ue007"

OPEN = r"""
const done = arguments[arguments.length - 1];
const [folder] = arguments;
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const before = new Set([...document.querySelectorAll('.shell-term')].map(e => e.dataset.id));
  document.getElementById('compose-shell').click();
  document.getElementById('shell-folder').value = folder;
  document.getElementById('shell-form').requestSubmit();
  for (;;) {
    const id = [...document.querySelectorAll('.shell-term')].map(e => e.dataset.id).find(x => !before.has(x));
    if (id) return done(id);
    await sleep(20);
  }
})().catch(err => done({error: String(err)}));
"""


def term(sid):
    return f".shell-term[data-id='{sid}']"


class ShellRestoreTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-sr-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.app = None
        self.addCleanup(lambda: self.app and self.app.close())

    def start_app(self):
        self.app = harness.App(_Display(), home=self.home, env={"SHELL": "/bin/bash"})
        self.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        return self.app

    def shows(self, sid, words, timeout=60):
        want = "".join(words.split())
        self.app.execute("document.getElementById('compose-shell').click();")
        self.app.click(f"#shell-tabs .ui-tab[data-id='{sid}']")
        self.app.wait_for(f"!document.querySelector(\"{term(sid)}\").hidden && document.querySelector(\"{term(sid)} "
                          f".xterm-rows\")?.textContent.replace(/\\s+/g, '').includes({want!r})", timeout=timeout)

    def type(self, sid, text):
        self.app.execute("document.getElementById('compose-shell').click();")
        self.app.click(f"#shell-tabs .ui-tab[data-id='{sid}']")
        self.app.send_keys(f"{term(sid)} .xterm-helper-textarea", text.replace("\n", ENTER))

    def test_shells_of_the_shell_view_come_back_after_a_kill(self):
        folder = os.path.join(self.home, "work")
        os.makedirs(folder)
        app = self.start_app()
        kept, closed = app.execute_async(OPEN, folder), app.execute_async(OPEN, folder)
        for sid in (kept, closed):
            self.assertIsInstance(sid, str)
            deadline = time.time() + 60
            while "ok" not in app.invoke("write_pty", {"id": sid, "data": ""}):
                self.assertLess(time.time(), deadline, "the shell did not start")
                time.sleep(0.1)
        self.type(kept, "echo before''$((6*7))\n")
        self.shows(kept, "before42")
        deadline = time.time() + 30
        while set(metas := {m["id"]: m for m in app.kept_sessions()}) != {kept, closed} and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(set(metas), {kept, closed}, (os.listdir(os.path.join(app.data_dir, "kept")), app.kept_sessions()))
        # Closed from its tab: its keeper and shell end, and it stays closed.
        app.execute("document.getElementById('compose-shell').click();")
        app.click(f"#shell-tabs [data-close='{closed}']")
        deadline = time.time() + 30
        while time.time() < deadline and (alive(metas[closed]["keeper"]) or alive(metas[closed]["child"])):
            time.sleep(0.1)
        self.assertFalse(alive(metas[closed]["child"]))
        # The shells' records reach the page's storage on disk: the kept
        # one's without the closed one's.
        wait_stored_on_disk(self, app, "cloud.terminal.shells",
                            lambda v: v is not None and kept in v and closed not in v)

        os.kill(app.app_pid(), signal.SIGKILL)
        app.close(keep_sessions=True)
        self.app = None
        self.assertTrue(alive(metas[kept]["keeper"]) and alive(metas[kept]["child"]))

        app = self.start_app()
        deadline = time.time() + 60
        while "ok" not in app.invoke("write_pty", {"id": kept, "data": ""}):
            self.assertLess(time.time(), deadline, "the kept shell did not attach again")
            time.sleep(0.2)
        self.assertIn("err", app.invoke("write_pty", {"id": closed, "data": ""}))
        tabs = app.execute("return [...document.querySelectorAll('#shell-tabs .ui-tab')].map(t => t.dataset.id);")
        self.assertEqual(tabs, [kept])
        # Its output from before, then typing and its echo.
        self.shows(kept, "before42")
        self.type(kept, "echo after''$((50+8))\n")
        self.shows(kept, "after58")
        app.screenshot("shell-restored-after-kill")
        self.assertEqual({m["id"]: (m["keeper"], m["child"]) for m in app.kept_sessions()},
                         {kept: (metas[kept]["keeper"], metas[kept]["child"])})


if __name__ == "__main__":
    unittest.main()
