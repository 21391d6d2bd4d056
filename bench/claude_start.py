#!/usr/bin/env python3
"""Start of a Claude Code session: time from the spawn_session call to the
agent's first output line in the page, against the time the same claude
command line takes to print its first line when run directly in a terminal
(the person's login shell in a pseudo-terminal). The real Claude Code runs
against the scripted model; medians of 5 starts each, taken alternately."""
import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(here, "..", "tests", "claude"))
os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
import harness  # noqa: E402
import rig  # noqa: E402

RUNS = 5
# Claude Code draws with cursor moves, not line feeds: its first line is the
# one that names it (its banner, in its first write with the window title).
FIRST_WORDS = b"Claude Code"
FIRST_LINE = """
const done = arguments[arguments.length - 1];
const id = arguments[0];
window.__first = window.__first || {};
window.__ondrel_ipc.listen('pty-output', p => {
  if (p.id === id && !window.__first[id] && atob(p.data).includes('Claude Code')) window.__first[id] = performance.now();
}).then(() => {
  const t0 = performance.now();
  window.__ondrel_ipc.invoke('spawn_session', arguments[1]).catch(e => { window.__first[id] = -1; });
  const poll = () => window.__first[id] ? done([window.__first[id], t0]) : setTimeout(poll, 5);
  poll();
});
"""


class ScreenOf:
    def __init__(self, name):
        self.name = name


def app_start(app, folder):
    sid = f"bench-{uuid.uuid4()}"
    conversation = str(uuid.uuid4())
    args = {"id": sid, "kind": "claude", "cwd": folder, "claudeSessionId": conversation, "resume": False,
            "prompt": "Hi.", "person": True, "cols": 120, "rows": 36}
    first, t0 = app.execute_async(FIRST_LINE, sid, args, timeout=120)
    if first < 0:
        raise SystemExit("spawn_session failed")
    line = ""
    deadline = time.time() + 30
    while time.time() < deadline and not line:
        for args_line in subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout.splitlines():
            if args_line.startswith("claude ") and conversation in args_line:
                line = args_line
        time.sleep(0.05)
    app.invoke("kill_pty", {"id": sid})
    return first - t0, line, conversation


def direct_start(home, folder, command):
    """The command line in the login shell under a pseudo-terminal; ms to
    its first line."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.execvpe("/bin/bash", ["/bin/bash", "-l", "-i", "-c", command], home.env())
    t0 = time.monotonic()
    seen = b""
    first = None
    while first is None and time.monotonic() - t0 < 60:
        r, _, _ = select.select([fd], [], [], 0.5)
        if r:
            try:
                seen += os.read(fd, 65536)
            except OSError:
                break
            if FIRST_WORDS in seen:
                first = (time.monotonic() - t0) * 1000
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(fd)
    return first


def main():
    tmp = tempfile.mkdtemp(prefix="ondrel-bench-claude-")
    model = rig.start_model([{"text": "Hi."}] * (RUNS * 2 + 4), tmp)
    home = rig.ClaudeHome(model, root=tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
    folder = os.path.join(home.path, "project")
    os.makedirs(folder)
    home.trust(folder)
    display = ScreenOf(os.environ["DISPLAY"])
    app = harness.App(display, home=home.path, env={"SHELL": "/bin/bash"})
    try:
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        app._req("POST", app._s("/timeouts"), {"script": 600_000})
        app_start(app, folder)  # warm: the login environment and the caches
        in_app, direct = [], []
        for _ in range(RUNS):
            ms, line, conversation = app_start(app, folder)
            in_app.append(ms)
            command = line.replace(conversation, str(uuid.uuid4()))
            direct.append(direct_start(home, folder, command))
        a, d = statistics.median(in_app), statistics.median(direct)
        print(f"claude start to first line: application {a:.0f} ms, direct {d:.0f} ms, ratio {a / d:.2f} "
              f"(target <= 1.3); runs app {[round(x) for x in in_app]} direct {[round(x) for x in direct]}")
    finally:
        app.close()
        model.stop()
        home.close()


if __name__ == "__main__":
    main()
