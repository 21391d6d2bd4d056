#!/usr/bin/env python3
"""Kept sessions attached again after a restart, in the real application.

Usage: reattach_page.py APP [N]

N shells (20 unless given) are started, the application quits keeping them,
and a new start is timed from the process start until every session's
terminal takes input again (`write_pty` answers for it). The sessions start
one after another, 350 ms apart: the last is due 0.35 x (N - 1) s after the
first."""
import os
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
import harness  # noqa: E402

SHOWN = ".shell-term:not([hidden])"
BOOTED = "document.documentElement.dataset.booted === '1'"


def rows(app):
    return app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')].map(r => r.dataset.session);")


def start_shell(app, folder):
    if app.execute("return document.getElementById('view-compose').hidden;"):
        app.click("#side-compose")
    app.wait_for("!document.getElementById('view-compose').hidden")
    app.execute("document.getElementById('compose-folder').value = arguments[0];", folder)
    app.click("#compose-agent [data-id='shell']")
    before = set(rows(app))
    app.click("#compose-start")
    app.wait_for(f"document.querySelectorAll('#side-sessions [data-session]').length === {len(before) + 1}", timeout=60)
    app.wait_for(f"/[#$]/.test(document.querySelector('{SHOWN} .xterm-rows')?.textContent)", timeout=60)
    return next(r for r in rows(app) if r not in before)


def main():
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    home = tempfile.mkdtemp(prefix="ondrel-bench-reattach-")
    display = harness.Display()
    app = harness.App(display, home=home, env={"SHELL": "/bin/bash"})
    app.wait_for(BOOTED, timeout=60)
    ids = [start_shell(app, home) for _ in range(n)]
    time.sleep(2)
    app.close(keep_sessions=True)
    t0 = time.time()
    app = harness.App(display, home=home, env={"SHELL": "/bin/bash"})
    try:
        app.wait_for(BOOTED, timeout=60)
        booted = time.time() - t0
        left = set(ids)
        while left and time.time() - t0 < 60 + 0.35 * n:
            answered = app.execute_async(
                "const done = arguments[arguments.length - 1];"
                "Promise.all(arguments[0].map(id => window.__ondrel_ipc.invoke('write_pty', {id, data: ''})"
                ".then(() => id, () => null))).then(done);", sorted(left))
            left -= {x for x in answered if x}
            time.sleep(0.05)
        took = time.time() - t0
    finally:
        app.close()
        display.close()
    due = 0.35 * (n - 1)
    print(f"{n} kept sessions after a restart: all attached {took:.2f} s after the process start (the page booted "
          f"at {booted:.2f} s)"
          f"{'' if not left else f' ({len(left)} never attached)'} (target: the last one's start is due {due:.2f} s "
          f"after the first; within {due + 5:.2f} s)")


if __name__ == "__main__":
    main()
