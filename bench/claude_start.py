#!/usr/bin/env python3
"""Start of a Claude Code session: time from the spawn_session call to the
agent's first output line in the page, against the time the same claude
command line takes to print its first line when run directly in a terminal
(the person's login shell in a pseudo-terminal). The real Claude Code runs
against the scripted model. The first start after the window shows is
reported on its own (the application learns there what it keeps for later
starts); then ROUNDS rounds (7, or ONDREL_BENCH_ROUNDS) of one start each
way, the side that goes first turning from round to round, and the ratio of
the medians and the median of each round's ratio. Each start waits until
the Claude Code of the one before has ended: ended in the application, it
shuts down for a while (its end-of-session hooks run), and a start beside
that shutdown measures the shutdown too.

Every start is the same start. Claude Code notes in its home that its
full-screen renderer is starting and forgets it only on a clean exit; ended
here right after its first line, it counts each start as a failed one, and
after two it prints a notice first and then draws in another way. It also
leaves the lock of its settings file, which the next start waits about
1.5 s to take. Before each start the home forgets those notes and the lock. The direct start runs in the
application's environment (what the application was started with, the
rig's variables on top): a variable the person's programs inherit weighs on
both sides alike (NODE_EXTRA_CA_CERTS, say, costs Claude Code about 25 ms).

    python3 bench/claude_start.py build/ondrel-workspace [OTHER_BUILD]

With OTHER_BUILD (another build's executable, say the one before a change)
both run side by side, each in a home of its own, and every round starts
one session in each as well as the direct one in each home."""
import json
import os
import pty
import select
import shutil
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

ROUNDS = int(os.environ.get("ONDREL_BENCH_ROUNDS", "7"))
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


def forget_unfinished_starts(home):
    """Clears Claude Code's notes on its renderer's starts from the home,
    and the lock on its settings that an ended Claude Code leaves (the next
    one waits about 1.5 s for it to grow stale)."""
    lock = home.config_path + ".lock"
    if os.path.isdir(lock):
        shutil.rmtree(lock, ignore_errors=True)
    elif os.path.lexists(lock):
        os.remove(lock)
    with open(home.config_path) as f:
        config = json.load(f)
    notes = [k for k in config if k.startswith("fullscreenBoot") or k == "fullscreenAutoDisabled"]
    if notes:
        for k in notes:
            del config[k]
        rig._write_json(home.config_path, config)


def claude_pids(words):
    """Process ids of the running claude programs whose command line holds words."""
    out = []
    for row in subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True).stdout.splitlines():
        pid, _, args = row.strip().partition(" ")
        if args.startswith("claude ") and words in args:
            out.append(int(pid))
    return out


def wait_ended(pids, limit=30):
    deadline = time.time() + limit
    while time.time() < deadline and any(running(pid) for pid in pids):
        time.sleep(0.02)


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


class ScreenOf:
    def __init__(self, name):
        self.name = name


def app_start(app, home, folder):
    sid = f"bench-{uuid.uuid4()}"
    conversation = str(uuid.uuid4())
    args = {"id": sid, "kind": "claude", "cwd": folder, "claudeSessionId": conversation, "resume": False,
            "prompt": "Hi.", "person": True, "cols": 120, "rows": 36}
    forget_unfinished_starts(home)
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
    pids = claude_pids(conversation)
    app.invoke("kill_pty", {"id": sid})
    wait_ended(pids)
    return first - t0, line, conversation


def direct_start(home, env, folder, command, conversation):
    """The command line in the login shell under a pseudo-terminal; ms to
    its first line."""
    forget_unfinished_starts(home)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.execvpe("/bin/bash", ["/bin/bash", "-l", "-i", "-c", command], env)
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
    pids = claude_pids(conversation)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(fd)
    wait_ended(pids)
    return first


def fresh_line(line, conversation):
    """The command line with a conversation id of its own, and that id."""
    own = str(uuid.uuid4())
    return line.replace(conversation, own), own


def main():
    # Short: the keepers' socket paths below it must stay within the system's limit.
    tmp = tempfile.mkdtemp(prefix="ocb-")
    binaries = [os.path.abspath(b) for b in sys.argv[1:3]]
    model = rig.start_model([{"text": "Hi."}] * ((ROUNDS + 2) * 2 * len(binaries) + 4), tmp)
    homes, apps = [], []
    try:
        for n, binary in enumerate(binaries):
            home = rig.ClaudeHome(model, root=os.path.join(tmp, str(n)),
                                  exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
            homes.append(home)
            folder = os.path.join(home.path, "project")
            os.makedirs(folder)
            home.trust(folder)
            app = harness.App(ScreenOf(os.environ["DISPLAY"]), home=home.path, env={"SHELL": "/bin/bash"},
                              binary=binary)
            apps.append((app, folder))
        for app, _ in apps:
            app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
            app._req("POST", app._s("/timeouts"), {"script": 600_000})
        # Each build's start against the same command line run directly in
        # that build's home: Claude Code keeps state in the home it runs in.
        first, lines = [], []
        for (app, f), home in zip(apps, homes):
            ms, line, conversation = app_start(app, home, f)
            first.append(ms)
            lines.append((line, conversation))
        envs = [dict(app.env, **home.env()) for (app, _), home in zip(apps, homes)]
        first_direct = [direct_start(homes[n], envs[n], apps[n][1], *fresh_line(*lines[n])) for n in range(len(apps))]
        sides = [("app", n) for n in range(len(apps))] + [("direct", n) for n in range(len(apps))]
        in_app = [[] for _ in apps]
        direct = [[] for _ in apps]
        for round_ in range(ROUNDS):
            shift = round_ % len(sides)
            for way, n in sides[shift:] + sides[:shift]:
                app, f = apps[n]
                if way == "direct":
                    direct[n].append(direct_start(homes[n], envs[n], f, *fresh_line(*lines[n])))
                else:
                    ms, line, conversation = app_start(app, homes[n], f)
                    in_app[n].append(ms)
                    lines[n] = (line, conversation)
        for n, binary in enumerate(binaries):
            a, d = statistics.median(in_app[n]), statistics.median(direct[n])
            pairs = statistics.median(x / y for x, y in zip(in_app[n], direct[n]))
            print(f"{binary}: first start after the window shows {first[n]:.0f} ms (direct {first_direct[n]:.0f} ms, "
                  f"ratio {first[n] / first_direct[n]:.2f}); start to first line, {ROUNDS} rounds: median {a:.0f} ms, "
                  f"direct {d:.0f} ms, added {a - d:.0f} ms, ratio {a / d:.2f}, median of the rounds' ratios "
                  f"{pairs:.2f} (target <= 1.1); runs {[round(x) for x in in_app[n]]}, "
                  f"direct {[round(x) for x in direct[n]]}")
    finally:
        for app, _ in apps:
            app.close()
        model.stop()
        for home in homes:
            home.close()


if __name__ == "__main__":
    main()
