#!/usr/bin/env python3
"""The page's memory while many sessions print, over time, in the real
application.

Usage: printing_memory.py APP [--sessions N] [--minutes M]

N shells (50 unless given) are opened in the Shell view, each running
many_sessions.py's printer (a 108-byte line every 10 ms); the last one
opened is shown. For M minutes (5 unless given) the web process's resident
memory and its private part are read every 10 s, then every 5 s for the 30 s
after the printing stopped (with --hidden, while the page shows a view
without a terminal), when the sessions go quiet and are packed. Each line of the curve also says whether every
process the application had at the start still runs.

Target: the web process stays under 600 MiB, and no process ends."""
import argparse
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, here)
from many_sessions import open_printers  # noqa: E402
from startup import descendants, rollup_kib  # noqa: E402


def web_processes(pid):
    out = []
    for p in descendants(pid):
        try:
            if open(f"/proc/{p}/comm").read().strip() == "WebKitWebProces":
                out.append(p)
        except OSError:
            pass
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("app")
    ap.add_argument("--sessions", type=int, default=50)
    ap.add_argument("--minutes", type=float, default=5)
    ap.add_argument("--hidden", action="store_true", help="the page shows a view without a terminal meanwhile")
    a = ap.parse_args()
    os.environ["ONDREL_APP"] = os.path.abspath(a.app)
    import harness  # noqa: E402
    display = harness.Display()
    app = harness.App(display, env={"SHELL": "/bin/bash"})
    curve = []
    try:
        opened = open_printers(app, a.sessions)
        printer = os.path.join(app.home, "printer.py")
        pid = app.app_pid()
        web = web_processes(pid)
        start = rollup_kib(web, "Rss:") / 1024
        print(f"{a.sessions} shells open; web process {start:.0f} MiB before the printing", flush=True)
        for sid in opened["ids"]:
            app.invoke("write_pty", {"id": sid, "data": f"exec python3 {printer}\r"})
        if a.hidden:
            app.click("#side-compose")
        t0 = time.monotonic()
        ended = None  # when the printing was stopped
        while True:
            t = time.monotonic() - t0
            alive = all(os.path.exists(f"/proc/{p}") for p in [pid, *web])
            rss = rollup_kib(web, "Rss:") / 1024
            private = rollup_kib(web, ("Private_Dirty:", "Private_Clean:")) / 1024
            curve.append((t, rss, private, alive))
            print(f"  {t:6.0f} s: web process {rss:7.0f} MiB resident, {private:7.0f} MiB private"
                  f"{'' if alive else ' (a process ended)'}", flush=True)
            if not alive or (ended is not None and t - ended >= 30):
                break
            if ended is None and t >= a.minutes * 60:
                # The printers end with their shells' input: Ctrl+C.
                for sid in opened["ids"]:
                    app.invoke("write_pty", {"id": sid, "data": "\x03"})
                ended = time.monotonic() - t0
            if ended is not None:
                time.sleep(5)
                continue
            time.sleep(10)
    finally:
        app.close()
        display.close()
    printing = [c[1] for c in curve if ended is None or c[0] <= ended]
    after = [c[1] for c in curve if ended is not None and c[0] > ended]
    print(f"{a.sessions} sessions printing a 108-byte line every 10 ms for {a.minutes:g} min: the web process "
          f"from {curve[0][1]:.0f} to at most {max(printing):.0f} MiB resident while printing, "
          f"{curve[-1][1]:.0f} MiB 30 s after the printing stopped (at most {max(after, default=0):.0f} in those 30 s); "
          f"{'every process ran throughout' if all(c[3] for c in curve) else 'a process ended'} "
          f"(target: under 600 MiB, no process ends)")


if __name__ == "__main__":
    main()
