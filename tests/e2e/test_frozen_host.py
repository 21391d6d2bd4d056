"""The watch over busy agent sessions on a host: a Claude Code session on
the SSH host (the throwaway account's private sshd, as in
test_host_session) that is working on a turn but whose program stops
printing (stopped here with SIGSTOP) is found frozen once it has been busy
without output long enough by the page's clock: the app sends it Escape
through the host's tmux and, a moment later, a message to go on, which the
agent takes as its next turn once it runs again. Runs only as root."""
import json
import os
import sys
import time
import unittest

import test_add_computer_account as account
import test_host_session as host
import test_move_sheet as move

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

GO_ON = "Please go on with your task."
# The whole message the watch sends.
TOLD = "You were interrupted because your screen had not changed for minutes. " + GO_ON


def queued_input(pid):
    """The bytes waiting in the input of the terminal that the process
    `pid` reads, unread while it is stopped."""
    import fcntl
    import struct
    import termios
    fd = os.open(f"/proc/{pid}/fd/0", os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
    finally:
        os.close(fd)


# The second turn streams slowly: the agent works on it while its program
# is stopped.
SCRIPT = [{"text": "First answer here."}, {"text": "Slow answer that never ends.", "delay": 60},
          {"text": "Going on now."}]


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class FrozenHostWorker(move.ClaudeAccountWorld):
    PREFIX = "ondrel-e2e-frozen-"
    SCRIPT = SCRIPT
    prepare = classmethod(host.HostSession.prepare.__func__)
    type_until_turn = host.HostSession.type_until_turn

    def program_pids(self, sid):
        """The agent program's processes: the children of the shell in the
        session's tmux pane on the host."""
        name = "cloud-" + "".join(c for c in sid if c.isalnum() or c == "-")
        pane = self.as_user(f"tmux -L cloud display-message -p -t '={name}:' '#{{pane_pid}}'").strip()
        self.assertTrue(pane.isdigit(), pane)
        kids = self.as_user(f"pgrep -P {pane} || true").split()
        self.assertTrue(kids, "the pane runs no program")
        return kids

    def test_a_frozen_busy_worker_is_interrupted_and_told_to_go_on(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.wait_for("!!document.querySelector('#compose-host [data-id=\"box\"]')", timeout=30)
        app.click("#compose-host [data-id='box']")
        app.click("#compose-agent [data-id='claude']")
        app.execute("document.getElementById('compose-folder').value = '~/src/app';"
                    "document.getElementById('compose-goal').value = 'Say hello first';")
        app.click("#compose-start")
        self.wait_words("First answer here.", timeout=180)
        sid = app.execute("return document.querySelector('#sess-head').dataset.id;")
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Claude Code · idle')", timeout=60)

        # A turn the model answers slowly: the agent works, then its program
        # stops printing altogether.
        self.type_until_turn("Tell me slowly")
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.includes('working')", timeout=60)
        pids = self.program_pids(sid)
        self.as_user("kill -STOP " + " ".join(pids))
        self.addCleanup(lambda: self.as_user("kill -CONT " + " ".join(pids) + " 2>/dev/null || true"))
        turns = len(self.model.requests("turn"))
        # What it printed before it stopped reaches the page first: the
        # watch counts the quiet from the last output the page saw.
        rows = f"return document.querySelector('.shell-term[data-id=\"{sid}\"] .xterm-rows')?.textContent || ''"
        last, same, deadline = None, 0, time.time() + 60
        while time.time() < deadline and same < 3:
            shown = app.execute(rows)
            same = same + 1 if shown == last else 0
            last = shown
            time.sleep(1)

        # Some minutes later by the page's clock, the watch (a round every
        # 30 s) finds it frozen: Escape, then the message, both wait in the
        # stopped program's terminal input.
        app.execute("const real = Date.now; Date.now = () => real.call(Date) + 4 * 60000;")
        told = len("\x1b" + TOLD)
        deadline = time.time() + 120
        while time.time() < deadline and queued_input(pids[0]) < told:
            time.sleep(0.5)
        self.assertGreaterEqual(queued_input(pids[0]), told, "the frozen program was not told to go on")
        app.screenshot("frozen-host-worker")

        # Running again, the agent takes the message as its next turn.
        self.as_user("kill -CONT " + " ".join(pids))
        deadline = time.time() + 90
        while time.time() < deadline and not any(
                GO_ON in json.dumps(r["body"]) for r in self.model.requests("turn")[turns:]):
            time.sleep(0.5)
        self.assertTrue(any(GO_ON in json.dumps(r["body"]) for r in self.model.requests("turn")[turns:]),
                        [json.dumps(r["body"])[-300:] for r in self.model.requests("turn")[turns:]])


if __name__ == "__main__":
    unittest.main()
