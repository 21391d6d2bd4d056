#!/usr/bin/env python3
"""Memory per session, in the real application, against tmux holding the
same history.

Usage: session_memory.py APP [N] [APP_BEFORE ROUNDS]

N shells (10 unless given) are opened in the session view; each then
prints 20,000 lines of 100 characters, a full scrollback. Measured as PSS:
the application with its WebKit processes and the sessions' keepers, after
the page booted, once the first two shells are open (they bring the
terminals' one-time part: the parser workers, the terminal's code), once
all are open (a fresh session: what each one after the first two costs,
and the average of all), once the
output has settled (the last one opened shown, the others hidden) and once
each terminal was shown in turn and then left hidden for a while; the
shells themselves are left out. Also timed: showing a hidden session with
a full scrollback, from the click on its tab to the frame that draws its
last line. With APP_BEFORE, both builds run in turn for ROUNDS rounds.
The floor: a tmux server with a history of 20,000 lines and N windows
that print the same lines.

The whole PSS counts a library's (or font's) resident pages divided by
how many processes map them, so it rises when other programs on the
machine that share them end (another build's application, a test run)
and falls when more start, with nothing changed here. So each figure also
comes as the processes' own memory (anonymous and shared), and the part
of files is given twice: its PSS, and its resident size, which rises only
when these processes map more of a file themselves; the files whose PSS
changed most are named with both."""
import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, here)
from many_sessions import OPEN  # noqa: E402
from startup import descendants, pss_of as pss_kib, rollup_kib  # noqa: E402

LINES = 20000
PRINT = f"seq -f '%08g {'x' * 90}' 1 {LINES}\r"
# Long enough for a hidden session's terminal to let go of its lines and
# its parser to keep them compact.
HIDDEN_FOR = 40
# Sessions opened before the cost of one more is measured: the parser pool
# starts a worker for each new session up to its size (at most two).
FIRST = 2

SHOW = r"""
const done = arguments[arguments.length - 1];
const [sid, last] = arguments;
const t0 = performance.now();
document.querySelector(`#shell-tabs .ui-tab[data-id="${sid}"]`).click();
const rows = () => document.querySelector(`.shell-term[data-id="${sid}"] .xterm-rows`)?.textContent || "";
const step = () => rows().includes(last) ? done(performance.now() - t0) : requestAnimationFrame(step);
requestAnimationFrame(step);
"""


def own_kib(pids):
    """The processes' own memory (anonymous and shared memory, as PSS):
    unlike the whole PSS it does not swing with how many other programs on
    the machine map the same libraries."""
    return rollup_kib(pids, ("Pss_Anon:", "Pss_Shmem:"))


def files_kib(pids):
    """Resident size and PSS of each mapped file, summed over the processes."""
    out = {}
    for p in pids:
        try:
            path = None
            for line in open(f"/proc/{p}/smaps"):
                head = line.split()
                if not head[0].endswith(":"):
                    path = head[5] if len(head) > 5 and head[5].startswith("/") else None
                elif path and head[0] in ("Rss:", "Pss:"):
                    v = out.setdefault(path, [0, 0])
                    v[head[0] == "Pss:"] += int(head[1])
        except OSError:
            pass
    return out


def files_change(before, after, n):
    """The files' part from one measurement to the next, per session: PSS,
    resident size, and the files whose PSS changed most."""
    paths = set(before) | set(after)
    d = {p: [after.get(p, [0, 0])[i] - before.get(p, [0, 0])[i] for i in (0, 1)] for p in paths}
    rss, pss = (sum(v[i] for v in d.values()) / 1024 / n for i in (0, 1))
    top = sorted(d.items(), key=lambda kv: -abs(kv[1][1]))[:3]
    named = ", ".join(f"{os.path.basename(p)} {v[1] / 1024:+.1f} ({v[0] / 1024:+.1f} resident)" for p, v in top if v[1])
    return f"PSS {pss:+.2f}, resident {rss:+.2f} MiB per session (in all, MiB: {named or 'none'})"


def measured(pids, keepers):
    return pss_kib(pids), pss_kib(keepers), own_kib(pids) + own_kib(keepers), files_kib(pids + keepers)


def app_pids(app):
    """The application and its WebKit processes, and the keepers it
    started (each its own process, outside the application's tree)."""
    pid = app.app_pid()
    own = [p for p in descendants(pid) if p == pid or open(f"/proc/{p}/comm").read().startswith("WebKit")]
    keepers = [m["keeper"] for m in app.kept_sessions() if isinstance(m.get("keeper"), int)]
    return own, keepers


def open_shells(app, k):
    """Opens k more shells in the session view and answers the ids of all
    of them, once each has started and the page has had a moment."""
    opened = app.execute_async(OPEN, k, app.home, timeout=600)
    if "error" in opened:
        raise SystemExit("opening the sessions failed: " + opened["error"])
    time.sleep(3)
    return opened["ids"]


def measure_app(binary, n):
    import harness
    display = harness.Display()
    app = harness.App(display, env={"SHELL": "/bin/bash"}, binary=binary)
    try:
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        app._req("POST", app._s("/timeouts"), {"script": 600_000})
        time.sleep(3)
        own, _ = app_pids(app)
        booted, _, booted_own, booted_files = measured(own, [])
        # The first sessions start the terminals' parser workers (one per
        # session up to the pool's size) and bring the terminal's code in:
        # measured apart, so that what one more session costs is seen alone.
        first = min(FIRST, n)
        ids = open_shells(app, first)
        m = measured(*app_pids(app))
        first_cost = (m[0] + m[1] - booted, m[2] - booted_own)
        if n > first:
            started_pss, started_own = m[0] + m[1], m[2]
            ids = open_shells(app, n - first)
            m = measured(*app_pids(app))
            further = ((m[0] + m[1] - started_pss) / (n - first), (m[2] - started_own) / (n - first))
        else:
            further = (0, 0)
        fresh = (m[0] - booted, m[1], m[2] - booted_own, files_change(booted_files, m[3], n))
        for sid in ids:
            app.invoke("write_pty", {"id": sid, "data": PRINT})
        # Settled: the lines printed and the page quiet.
        time.sleep(15)
        own, keepers = app_pids(app)
        m = measured(own, keepers)
        printed = (m[0] - booted, m[1], m[2] - booted_own, files_change(booted_files, m[3], n))
        # Each hidden terminal is shown once, as a person going through them would.
        for sid in ids:
            app.execute("document.querySelector(`#shell-tabs .ui-tab[data-id=\"${arguments[0]}\"]`)?.click();", sid)
            time.sleep(0.5)
        time.sleep(HIDDEN_FOR)
        own, keepers = app_pids(app)
        m = measured(own, keepers)
        full = (m[0] - booted, m[1], m[2] - booted_own, files_change(booted_files, m[3], n))
        # Hidden sessions shown again, each after it was hidden a while.
        shows = []
        for sid in ids[:3]:
            shows.append(app.execute_async(SHOW, sid, f"{LINES:08d}", timeout=60))
            time.sleep(1)
    finally:
        app.close()
        display.close()
    return booted, (first, first_cost, further), fresh, printed, full, shows


def measure_tmux(n):
    sock = os.path.join(tempfile.mkdtemp(prefix="ondrel-bench-tmux-"), "s")
    tmux = ["tmux", "-S", sock, "-f", "/dev/null"]
    subprocess.run(tmux + ["new-session", "-d", "-x", "120", "-y", "36", "sh"], check=True)
    subprocess.run(tmux + ["set-option", "-g", "history-limit", str(LINES)], check=True)
    try:
        pid = int(subprocess.run(tmux + ["display-message", "-p", "#{pid}"], capture_output=True, text=True).stdout)
        time.sleep(1)
        base = pss_kib([pid])
        for _ in range(n):
            subprocess.run(tmux + ["new-window", "-d", "sh"], check=True)
        time.sleep(1)
        fresh = pss_kib([pid]) - base
        windows = subprocess.run(tmux + ["list-windows", "-F", "#{window_id}"], capture_output=True, text=True).stdout.split()[1:]
        for w in windows:
            subprocess.run(tmux + ["send-keys", "-t", w, PRINT.rstrip("\r"), "Enter"], check=True)
        time.sleep(10)
        full = pss_kib([pid]) - base
    finally:
        subprocess.run(tmux + ["kill-server"], check=False)
    return fresh, full


def report(label, app, n, t_full):
    os.environ["ONDREL_APP"] = app
    booted, (first, first_cost, further), fresh, printed, full, shows = measure_app(app, n)
    mib = lambda kib: kib / 1024 / n  # noqa: E731
    print(f"{label}: memory per session, {n} shells (PSS; the page booted at {booted / 1024:.0f} MiB): "
          f"each fresh session after the first {first}: {further[0] / 1024:.2f} MiB, own memory "
          f"{further[1] / 1024:.2f} MiB (target: < 5 MiB); the first {first} with the terminals' "
          f"one-time part {first_cost[0] / 1024:.1f} MiB in all, own memory {first_cost[1] / 1024:.1f} MiB; "
          f"{n} fresh on average {mib(fresh[0]):.1f} MiB in the page + {mib(fresh[1]):.1f} MiB its keeper; "
          f"a full {LINES}-line scrollback, printed while hidden (one of them shown) {mib(printed[0]):.1f} MiB "
          f"+ {mib(printed[1]):.1f} MiB, and once every terminal was shown and left {HIDDEN_FOR} s "
          f"{mib(full[0]):.1f} MiB in the page + {mib(full[1]):.1f} MiB its keeper "
          f"(target: full <= 15 MiB); {(full[0] + full[1]) / max(1, t_full):.1f} times tmux's window; "
          f"a hidden full session shown in {', '.join(f'{ms:.0f}' for ms in shows)} ms; "
          f"own memory (anonymous and shared, page and keeper): fresh {mib(fresh[2]):.1f}, printed {mib(printed[2]):.1f}, "
          f"shown in turn {mib(full[2]):.1f} MiB; files since the page booted: fresh {fresh[3]}; "
          f"shown in turn {full[3]}", flush=True)


def main():
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    before = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    t_fresh, t_full = measure_tmux(n)
    print(f"tmux, the same {n} windows and lines: fresh {t_fresh / 1024 / n:.2f} MiB, "
          f"full {t_full / 1024 / n:.2f} MiB per window", flush=True)
    sides = [("this build", os.path.abspath(sys.argv[1]))] + ([("the build before", before)] if before else [])
    for r in range(rounds):
        # Which build goes first alternates.
        for label, app in sides if r % 2 == 0 else sides[::-1]:
            report(f"round {r + 1}, {label}", app, n, t_full)


if __name__ == "__main__":
    main()
