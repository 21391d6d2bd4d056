"""Sessions that outlive the application: a Claude Code session (the real
program against the scripted model) and a shell run under their keepers;
the application quits, or is killed, the programs go on, and the next start
attaches the terminals again with the saved output, then live output and
typing, the idle agent's row reading idle from the first moment. A new
build installed in place of the old one takes the keepers over: each
keeper then serves the new application file, as the keeper program beside
the application or, without that program, in the application's keeper
mode."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from base import _Display, pty_size, row_texts, start_claude_world, wait_stored_on_disk, watch_row
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

TERM = ".shell-term:not([hidden])"
ENTER = "\ue007"


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class KeeperTest(unittest.TestCase):
    SCRIPT = [{"text": "Kept answer one."}, {"text": "Kept answer two."}]
    # Installed with the keeper program beside the application, as a build
    # is; without it the application keeps its sessions in its keeper mode.
    PROGRAM = True

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-keeper-")
        # The installed build: a copy, so that a newer one can replace it.
        cls.install = os.path.join(cls.tmp, "install")
        os.makedirs(cls.install)
        cls.binary = os.path.join(cls.install, "ondrel-workspace")
        shutil.copy2(harness.APP, cls.binary)
        cls.program = os.path.join(cls.install, "ondrel-keeper")
        if cls.PROGRAM:
            shutil.copy2(os.path.join(os.path.dirname(harness.APP), "ondrel-keeper"), cls.program)
        # Installed with its web process module beside it, as a build is.
        shutil.copytree(os.path.join(os.path.dirname(harness.APP), "web-extensions"),
                        os.path.join(cls.install, "web-extensions"))
        cls.app = None

    def start_app(self, watch=None):
        """Starts the application; with `watch`, the texts of that
        session's row are noted from the page's first moments."""
        app = harness.App(_Display(), home=self.home.path, env={"SHELL": "/bin/bash"}, binary=self.binary)
        self.__class__.app = app
        if watch:
            watch_row(app, watch)
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        return app

    def tearDown(self):
        if self.app:
            self.app.close()
            self.__class__.app = None

    def compose(self, app, folder, agent, goal=""):
        if app.execute("return document.getElementById('view-compose').hidden;"):
            app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.wait_for("!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", folder, goal)
        app.click(f"#compose-agent [data-id='{agent}']")
        before = set(self.rows(app))
        app.click("#compose-start")
        app.wait_for(f"document.querySelectorAll('#side-sessions [data-session]').length === {len(before) + 1}")
        return [r for r in self.rows(app) if r not in before][0]

    def rows(self, app):
        return app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')]"
                           ".map(r => r.dataset.session);")

    def show(self, app, sid):
        # The sidebar redraws as kept sessions come back, which can replace
        # the row between its lookup and the click: click until it shows.
        app.click_until(f"#side-sessions [data-session='{sid}']",
                        f"document.querySelector('{TERM} .xterm-helper-textarea') !== null",
                        timeout=10, attempts=4, in_page=True)

    def wait_text(self, app, sid, text, timeout=90):
        # Clicked again while waiting: sessions that start meanwhile take the view.
        want = json.dumps("".join(text.split()))
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.show(app, sid)
            if app.execute(f"return !!document.querySelector('{TERM} .xterm-rows')?.textContent"
                           f".replace(/\\s+/g, '').includes({want});"):
                return
            time.sleep(0.5)
        got = app.execute(f"return document.querySelector('{TERM} .xterm-rows')?.textContent;")
        self.fail(f"{text!r} did not show; the terminal shows:\n{got}")

    def type(self, app, sid, text):
        # A kept session attaching at start-up may still be laying its
        # terminal out: the keys go once the session's field takes them.
        deadline = time.time() + 20
        while True:
            self.show(app, sid)
            try:
                app.send_keys(f"{TERM} .xterm-helper-textarea", text.replace("\n", ENTER))
                return
            except harness.WebDriverError as e:
                if "not interactable" not in str(e) or time.time() > deadline:
                    raise
            time.sleep(0.2)

    def serves(self, keeper):
        """The application file a keeper runs as, where it is now: for the
        keeper program, the one it holds open."""
        exe = os.readlink(f"/proc/{keeper}/exe").removesuffix(" (deleted)")
        if os.path.basename(exe) == "ondrel-keeper":
            return os.readlink(f"/proc/{keeper}/fd/255").removesuffix(" (deleted)")
        return exe

    def assert_serves(self, keeper, app):
        self.assertEqual((os.readlink(f"/proc/{keeper}/exe").removesuffix(" (deleted)"), self.serves(keeper)),
                         (self.program if self.PROGRAM else app, app))

    def kept(self, app):
        return {m["id"]: m for m in app.kept_sessions()}

    def test_sessions_outlive_restarts_and_a_new_build(self):
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        app = self.start_app()
        shell = self.compose(app, folder, "shell")
        self.wait_text(app, shell, "project")
        self.type(app, shell, "echo before''$((6*7))\n")
        self.wait_text(app, shell, "before42")
        agent = self.compose(app, folder, "claude", "Say something kept")
        self.wait_text(app, agent, "Kept answer one.")
        idle = "Claude Code · idle"
        app.wait_for(f"document.querySelector(`#side-sessions [data-session='{agent}'] .ui-row-s`)?.textContent === '{idle}'",
                     timeout=60)
        # Its turn over, the store no longer lists it as busy.
        wait_stored_on_disk(self, app, "cloud.lazy.busy", lambda v: v is not None and agent not in v)
        metas = self.kept(app)
        self.assertEqual(set(metas), {shell, agent})
        pids = {sid: (m["keeper"], m["child"]) for sid, m in metas.items()}
        for keeper, _ in pids.values():
            self.assert_serves(keeper, self.binary)

        # Quit: the programs keep running under their keepers.
        app.close(keep_sessions=True)
        self.__class__.app = None
        for keeper, child in pids.values():
            self.assertTrue(alive(keeper) and alive(child))

        # The next start lists them and attaches them again.
        app = self.start_app(watch=agent)
        self.assertEqual(sorted(app.invoke("kept_sessions", {"ids": [shell, agent, "gone"]})["ok"]),
                         sorted([shell, agent]))
        # Attached behind the shown view, the shell takes the size its start
        # gave: another open terminal's, else 120 x 36 (typed input follows
        # the attach's size on its connection).
        told = os.path.join(self.tmp, "size-after-attach")
        deadline = time.time() + 90
        while "ok" not in app.invoke("write_pty", {"id": shell, "data": f"stty size > {told}.part; mv {told}.part {told}\r"}):
            self.assertLess(time.time(), deadline, "the kept shell did not attach")
            time.sleep(0.2)
        while not os.path.exists(told) and time.time() < deadline:
            time.sleep(0.1)
        with open(told) as f:
            self.assertIn(tuple(int(n) for n in f.read().split()), {(36, 120), pty_size(app, agent)})
        self.wait_text(app, shell, "before42")
        self.wait_text(app, shell, "kept running")
        self.type(app, shell, "echo after''$((50+8))\n")
        self.wait_text(app, shell, "after58")
        self.wait_text(app, agent, "Kept answer one.")
        app.screenshot("keeper-reattached")
        self.assertEqual({sid: (m["keeper"], m["child"]) for sid, m in self.kept(app).items()}, pids)
        # The idle agent's row read idle all along: not ended, starting or
        # running while its terminal attached and its transcript was read.
        self.assertEqual(row_texts(app), [idle])

        # Killed, the same: the programs go on, and the next start attaches
        # them again with the agent's row idle throughout.
        os.kill(app.app_pid(), signal.SIGKILL)
        app.close(keep_sessions=True)
        self.__class__.app = None
        app = self.start_app(watch=agent)
        self.wait_text(app, agent, "Kept answer one.")
        self.wait_text(app, shell, "after58")
        self.assertEqual({sid: (m["keeper"], m["child"]) for sid, m in self.kept(app).items()}, pids)
        self.assertEqual(row_texts(app), [idle])

        # A new build installed where the old one was: the old file moves
        # away, the new one is newer. The keepers hand over: same keeper
        # processes, same sessions. Meanwhile a remote computer became the
        # default and this computer takes no agent sessions: a session its
        # keeper holds still attaches.
        app.close(keep_sessions=True)
        self.__class__.app = None
        data = os.path.join(self.home.path, ".local", "share", "com.ondrel.workspace")
        with open(os.path.join(data, "remote-hosts.json"), "w") as f:
            json.dump({"hosts": [{"alias": "box", "label": "Box"}], "default": "box", "mac_agents": {"on": False}}, f)
        old = os.path.join(self.tmp, "old")
        os.makedirs(old)
        os.rename(self.binary, os.path.join(old, "ondrel-workspace"))
        shutil.copy2(harness.APP, self.binary)
        os.utime(self.binary)
        kept = os.path.join(data, "kept")
        sockets = {n: os.stat(os.path.join(kept, n)).st_ino for n in os.listdir(kept) if n.endswith(".sock")}
        self.assertEqual(len(sockets), 2)
        for keeper, _ in pids.values():
            self.assert_serves(keeper, os.path.join(old, "ondrel-workspace"))
        app = self.start_app()
        self.wait_text(app, shell, "after58")
        self.type(app, shell, "echo handed''$((90+9))\n")
        self.wait_text(app, shell, "handed99")
        # The interface starts kept sessions one after another; each keeper
        # is handed over when its session attaches.
        self.wait_text(app, agent, "Kept answer one.")
        for sid, (keeper, child) in pids.items():
            deadline = time.time() + 60
            while time.time() < deadline and self.serves(keeper) != self.binary:
                time.sleep(0.2)
            self.assert_serves(keeper, self.binary)
            self.assertTrue(alive(child))
        self.assertEqual({n: os.stat(os.path.join(kept, n)).st_ino for n in sockets}, sockets)
        app.screenshot("keeper-handed-over")

        # A build that replaces the file in place: the keepers still serve
        # that path, so the new application attaches to them as they are,
        # without a hand-over (they go on running the file now deleted).
        app.close(keep_sessions=True)
        self.__class__.app = None
        os.remove(self.binary)
        shutil.copy2(harness.APP, self.binary)
        os.utime(self.binary)
        app = self.start_app()
        self.wait_text(app, shell, "handed99")
        self.type(app, shell, "echo in''$((1+2))place\n")
        self.wait_text(app, shell, "in3place")
        self.wait_text(app, agent, "Kept answer one.")
        for keeper, _ in pids.values():
            self.assert_serves(keeper, self.binary)
            held = f"/proc/{keeper}/fd/255" if self.PROGRAM else f"/proc/{keeper}/exe"
            self.assertTrue(os.readlink(held).endswith(" (deleted)"))

        # Ending the sessions ends their programs and keepers.
        for sid in (shell, agent):
            app.invoke("kill_pty", {"id": sid})
        deadline = time.time() + 30
        while time.time() < deadline and any(alive(p) for pair in pids.values() for p in pair):
            time.sleep(0.2)
        self.assertFalse([p for pair in pids.values() for p in pair if alive(p)])
        self.assertEqual(self.kept(app), {})

        # Started again by the person, the agent session is no longer held
        # by a keeper: this computer's pool decides, and it is off.
        self.wait_text(app, agent, "press Enter to restart")
        self.type(app, agent, "\n")
        self.wait_text(app, agent, "Could not start: This computer takes no agent sessions: Settings › Remote computers ›"
                                   " Also use this computer is off. Turn it on first, or start it on Box.")
        self.assertEqual(self.kept(app), {})


class KeeperModeTest(KeeperTest):
    PROGRAM = False


if __name__ == "__main__":
    unittest.main()
