#!/usr/bin/env python3
"""Memory per session, in the real application, against tmux holding the
same history.

Usage: session_memory.py APP [N]

N shells (10 unless given) are opened in the session view; each then
prints 20,000 lines of 100 characters, a full scrollback. Measured as PSS:
the application with its WebKit processes and the sessions' keepers, after
the page booted, once the shells are open (a fresh session), once the
output has settled (the last one opened shown, the others hidden) and once
each terminal was shown in turn; the shells themselves are left out. The floor: a tmux server with a history of 20,000 lines and N windows
that print the same lines."""
import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, here)
from many_sessions import OPEN  # noqa: E402
from startup import descendants, pss_of as pss_kib  # noqa: E402

LINES = 20000
PRINT = f"seq -f '%08g {'x' * 90}' 1 {LINES}\r"


def app_pids(app):
    """The application and its WebKit processes, and the keepers it
    started (each its own process, outside the application's tree)."""
    pid = app.app_pid()
    own = [p for p in descendants(pid) if p == pid or open(f"/proc/{p}/comm").read().startswith("WebKit")]
    keepers = [m["keeper"] for m in app.kept_sessions() if isinstance(m.get("keeper"), int)]
    return own, keepers


def measure_app(binary, n):
    import harness
    display = harness.Display()
    app = harness.App(display, env={"SHELL": "/bin/bash"}, binary=binary)
    try:
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        app._req("POST", app._s("/timeouts"), {"script": 600_000})
        time.sleep(3)
        own, _ = app_pids(app)
        booted = pss_kib(own)
        opened = app.execute_async(OPEN, n, app.home, timeout=600)
        if "error" in opened:
            raise SystemExit("opening the sessions failed: " + opened["error"])
        time.sleep(3)
        own, keepers = app_pids(app)
        fresh = (pss_kib(own) - booted, pss_kib(keepers))
        for sid in opened["ids"]:
            app.invoke("write_pty", {"id": sid, "data": PRINT})
        # Settled: the lines printed and the page quiet.
        time.sleep(15)
        own, keepers = app_pids(app)
        printed = (pss_kib(own) - booted, pss_kib(keepers))
        # Each hidden terminal is shown once, as a person going through them would.
        for sid in opened["ids"]:
            app.execute("document.querySelector(`#shell-tabs .ui-tab[data-id=\"${arguments[0]}\"]`)?.click();", sid)
            time.sleep(0.5)
        time.sleep(5)
        own, keepers = app_pids(app)
        full = (pss_kib(own) - booted, pss_kib(keepers))
    finally:
        app.close()
        display.close()
    return booted, fresh, printed, full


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


def main():
    os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    booted, fresh, printed, full = measure_app(os.path.abspath(sys.argv[1]), n)
    t_fresh, t_full = measure_tmux(n)
    mib = lambda kib: kib / 1024 / n  # noqa: E731
    print(f"memory per session, {n} shells (PSS; the page booted at {booted / 1024:.0f} MiB): "
          f"fresh {mib(fresh[0]):.1f} MiB in the page + {mib(fresh[1]):.1f} MiB its keeper; "
          f"a full {LINES}-line scrollback, printed while hidden (one of them shown) {mib(printed[0]):.1f} MiB "
          f"+ {mib(printed[1]):.1f} MiB, and once every terminal was shown {mib(full[0]):.1f} MiB in the page "
          f"+ {mib(full[1]):.1f} MiB its keeper "
          f"(target: fresh < 5 MiB, full <= 15 MiB)")
    print(f"tmux, the same {n} windows and lines: fresh {mib(t_fresh):.2f} MiB, full {mib(t_full):.2f} MiB per window; "
          f"the application's full session {(full[0] + full[1]) / max(1, t_full):.1f} times tmux's window")


if __name__ == "__main__":
    main()
