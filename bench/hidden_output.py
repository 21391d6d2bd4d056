#!/usr/bin/env python3
"""The page's memory while a session that is not shown prints on and on,
against the same output through the session that is shown.

Usage: hidden_output.py APP

Two shells: one in the view, one hidden behind it. The hidden one `cat`s a
file of SIZE bytes (ONDREL_BENCH_CAT_BYTES, 300 MB unless set), then the
shown one does the same. After each, once the output has settled, the web
process's resident memory is read. A hidden session must cost the page no
more than a shown one: both keep their scrollback's worth, whatever they
print."""
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, here)
os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
os.environ.setdefault("ONDREL_BENCH_CAT_BYTES", "300000000")
import harness  # noqa: E402
from git_tab import tree_pids  # noqa: E402
from terminal import make_file  # noqa: E402

SHOWN = ".shell-term:not([hidden])"


def web_process_mib(app):
    """Resident memory of the page's web process (the largest one)."""
    best = 0
    for pid in tree_pids(app.driver.pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/status") as f:
                rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            best = max(best, rss)
        except (OSError, StopIteration):
            pass
    return best / 1024


def open_shell(app, folder):
    app.execute("document.getElementById('compose-shell').click();"
                "document.getElementById('shell-folder').value = arguments[0];", folder)
    app.click("#shell-open")
    app.wait_for(f"/[#$]/.test(document.querySelector('{SHOWN} .xterm-rows')?.textContent)", timeout=60)
    return app.execute(f"return document.querySelector('{SHOWN}').dataset.id;")


def flood(app, sid, home, flag):
    """`cat`s the file in session `sid`, until its shell is done."""
    path = os.path.join(home, flag)
    app.invoke("write_pty", {"id": sid, "data": f"cat big.txt; touch {flag}\r"})
    deadline = time.time() + 1800
    while not os.path.exists(path):
        if time.time() > deadline:
            raise SystemExit(f"the cat in {sid} did not end")
        time.sleep(0.2)
    time.sleep(3)  # the page takes the rest and settles


def main():
    size = int(os.environ["ONDREL_BENCH_CAT_BYTES"])
    display = harness.Display()
    app = harness.App(display, env={"SHELL": "/bin/bash"})
    try:
        make_file(os.path.join(app.home, "big.txt"))
        app.wait_for("document.documentElement.dataset.booted === '1'")
        hidden = open_shell(app, app.home)
        shown = open_shell(app, app.home)
        time.sleep(3)
        start = web_process_mib(app)
        flood(app, hidden, app.home, "hidden.done")
        after_hidden = web_process_mib(app)
        flood(app, shown, app.home, "shown.done")
        after_shown = web_process_mib(app)
    finally:
        app.close()
        display.close()
    grew_hidden = after_hidden - start
    grew_shown = after_shown - after_hidden
    ratio = grew_hidden / grew_shown if grew_shown > 0 else float("inf")
    print(f"web process with {size / 1e6:.0f} MB through a hidden session: {start:.0f} -> {after_hidden:.0f} MiB "
          f"(+{grew_hidden:.0f}); then through the shown one: -> {after_shown:.0f} MiB (+{grew_shown:.0f}); "
          f"hidden/shown growth {ratio:.2f} (target: the hidden one costs no more than the shown one)")


if __name__ == "__main__":
    main()
