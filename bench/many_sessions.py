#!/usr/bin/env python3
"""Many printing sessions at once, in the real application.

Usage: many_sessions.py APP [APP_BEFORE] [--sessions N] [--rounds R]

N shells (50 unless given) are opened in the session view, each running a
program that prints a line every 10 ms; the last one opened is shown, the
others are hidden behind it. Then, while they print:
- a cheap command's round trip from the page, call by call;
- the page's frame times (the time between animation frames) and how late
  a zero timer runs on the page's thread (how long input would wait);
- then the echo of keys typed into the shown session's terminal, from the
  key until it is drawn there;
- the CPU of the application and of its web processes.

With APP_BEFORE the two builds are measured in turn, R rounds (3 unless
given), the sides' order turning each round, and the ratios are printed
pair by pair: the machine is shared, so only figures of one run compare."""
import argparse
import json
import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, here)
from startup import descendants  # noqa: E402

PRINTER = r"""
import os, sys, time
n = 0
line = b" ".join(b"%d" % (i * 7919 % 100000) for i in range(12))
out = sys.stdout.buffer
while True:
    n += 1
    out.write(b"%8d " % n + line + b"\n")
    out.flush()
    time.sleep(0.01)
"""

OPEN = r"""
const done = arguments[arguments.length - 1];
const [n, home] = arguments;
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  document.getElementById('compose-shell').click();
  const field = document.getElementById('shell-folder');
  const form = document.getElementById('shell-form');
  const count = () => document.querySelectorAll('.shell-term').length;
  const before = count();
  for (let i = 0; i < n; i++) {
    field.value = home;
    form.requestSubmit();
    while (count() < before + i + 1) await sleep(5);
  }
  // Every shell has drawn its prompt once shown; the hidden ones have
  // started once `write_pty` answers for them.
  const ids = [...document.querySelectorAll('.shell-term')].map(e => e.dataset.id);
  for (const id of ids)
    for (;;) {
      try { await window.__ondrel_ipc.invoke('write_pty', {id, data: ''}); break; } catch { await sleep(50); }
    }
  done({ids, shown: document.querySelector('.shell-term:not([hidden])').dataset.id});
})().catch(err => done({error: String(err)}));
"""

MEASURE = r"""
const done = arguments[arguments.length - 1];
const [shown, seconds, keys] = arguments;
(async () => {
  const ipc = window.__ondrel_ipc;
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const stats = a => {
    a = [...a].sort((x, y) => x - y);
    return {n: a.length, median: a[a.length >> 1], p95: a[Math.floor(a.length * 0.95)], max: a[a.length - 1]};
  };
  const until = performance.now() + seconds * 1000;

  // Frame times and the zero timer's lateness, all through the window.
  const frames = [];
  let last = 0;
  const frame = t => { if (last) frames.push(t - last); last = t; if (performance.now() < until) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const lag = [];
  const lags = (async () => {
    while (performance.now() < until) {
      const s = performance.now();
      await new Promise(r => setTimeout(r, 0));
      lag.push(performance.now() - s);
      await sleep(7);
    }
  })();
  // A cheap command, one call at a time.
  const trip = [];
  while (performance.now() < until) {
    const s = performance.now();
    await ipc.invoke('quick_look_close', {});
    trip.push(performance.now() - s);
    await sleep(13);
  }
  await lags;

  // Keys typed into the shown session (as the keyboard gives them to its
  // terminal), each until its echo is drawn. The program prints digits and
  // spaces only, so a letter is the echo.
  const echo = [];
  const host = shown && document.querySelector(`.shell-term[data-id="${shown}"]`);
  for (let i = 0; host && i < keys; i++) {
    const rows = host.querySelector('.xterm-rows');
    const input = host.querySelector('.xterm-helper-textarea');
    const ch = String.fromCharCode(65 + i % 26);
    const seen = new Promise(res => {
      const obs = new MutationObserver(() => { if (rows.textContent.includes(ch)) { obs.disconnect(); res(performance.now()); } });
      obs.observe(rows, {childList: true, subtree: true, characterData: true});
    });
    const key = type => {
      const ev = new KeyboardEvent(type, {key: ch, code: 'Key' + ch, bubbles: true, cancelable: true});
      for (const [k, v] of [['keyCode', ch.charCodeAt(0)], ['charCode', type === 'keypress' ? ch.charCodeAt(0) : 0], ['which', ch.charCodeAt(0)]])
        Object.defineProperty(ev, k, {get: () => v});
      input.dispatchEvent(ev);
    };
    const s = performance.now();
    key('keydown');
    key('keypress');
    key('keyup');
    const at = await Promise.race([seen, sleep(3000).then(() => null)]);
    if (at !== null) echo.push(at - s);
    await sleep(100 + Math.random() * 40);
    // Typed keys wait in the line; erase them so the shell is not given them.
    await ipc.invoke('write_pty', {id: shown, data: '\x7f'});
    await sleep(20);
  }
  done({trip: stats(trip), echo: stats(echo), frames: stats(frames), lag: stats(lag),
        slowFrames: frames.filter(f => f > 50).length / Math.max(1, frames.length)});
})().catch(err => done({error: String(err)}));
"""


def cpu_ticks(pid):
    """CPU ticks of the application's own process and of its WebKit
    processes (the shells and their programs left out)."""
    out = {"app": 0, "web": 0}
    for p in descendants(pid):
        try:
            name = open(f"/proc/{p}/comm").read().strip()
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks = int(fields[11]) + int(fields[12])
        if p == pid:
            out["app"] += ticks
        elif name.startswith("WebKit"):
            out["web"] += ticks
    return out


def open_printers(app, n):
    """Waits for the booted page and opens `n` shells ready to run the printer."""
    app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
    app._req("POST", app._s("/timeouts"), {"script": 600_000})
    with open(os.path.join(app.home, "printer.py"), "w") as f:
        f.write(PRINTER)
    opened = app.execute_async(OPEN, n, app.home, timeout=600)
    if "error" in opened:
        raise SystemExit("opening the sessions failed: " + opened["error"])
    return opened


def run_side(harness, display, binary, n, seconds):
    app = harness.App(display, env={"SHELL": "/bin/bash"}, binary=binary)
    try:
        opened = open_printers(app, n)
        printer = os.path.join(app.home, "printer.py")
        for sid in opened["ids"]:
            app.invoke("write_pty", {"id": sid, "data": f"exec python3 {printer}\r"})
        time.sleep(4)
        pid = app.app_pid()
        hz = os.sysconf("SC_CLK_TCK")
        c0, t0 = cpu_ticks(pid), time.monotonic()
        r = app.execute_async(MEASURE, opened["shown"], seconds, 40, timeout=seconds + 300)
        c1, t1 = cpu_ticks(pid), time.monotonic()
        if "error" in r:
            raise SystemExit("the measurement failed: " + r["error"])
        r["cores"] = {k: (c1[k] - c0[k]) / hz / (t1 - t0) for k in c0}
        r["load"] = os.getloadavg()[0]
        # The floor: the same sessions printing while the page shows a view
        # without a terminal.
        app.click("#side-compose")
        app.wait_for("!document.getElementById('view-compose').hidden")
        time.sleep(1)
        c0, t0 = cpu_ticks(pid), time.monotonic()
        f = app.execute_async(MEASURE, None, seconds / 2, 0, timeout=seconds + 120)
        c1, t1 = cpu_ticks(pid), time.monotonic()
        if "error" in f:
            raise SystemExit("the measurement failed: " + f["error"])
        f["cores"] = {k: (c1[k] - c0[k]) / hz / (t1 - t0) for k in c0}
        r["floor"] = f
        r["web_alive"] = app.execute("return document.documentElement.dataset.booted === '1';")
    finally:
        app.close()
    return r


def line(name, r):
    f = lambda s: f"median {s['median']:.1f} ms, p95 {s['p95']:.1f} ms"  # noqa: E731
    fl = r["floor"]
    return (f"{name}: round trip {f(r['trip'])}; echo drawn {f(r['echo'])} ({r['echo']['n']} keys); "
            f"frames {f(r['frames'])}, {100 * r['slowFrames']:.0f}% over 50 ms; zero timer late {f(r['lag'])}; "
            f"cores: app {r['cores']['app']:.2f}, web processes {r['cores']['web']:.2f}; load {r['load']:.1f}; "
            f"with no terminal on screen: round trip {f(fl['trip'])}; frames {f(fl['frames'])}; "
            f"web processes {fl['cores']['web']:.2f} cores")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("app")
    ap.add_argument("before", nargs="?")
    ap.add_argument("--sessions", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=15)
    a = ap.parse_args()
    os.environ["ONDREL_APP"] = os.path.abspath(a.app)
    import harness  # noqa: E402
    sides = [("this build", os.path.abspath(a.app))]
    if a.before:
        sides.append(("before", os.path.abspath(a.before)))
    display = harness.Display()
    results = {name: [] for name, _ in sides}
    try:
        for rnd in range(a.rounds if a.before else 1):
            order = sides if rnd % 2 == 0 else sides[::-1]
            for name, binary in order:
                r = run_side(harness, display, binary, a.sessions, a.seconds)
                results[name].append(r)
                print(f"round {rnd + 1}, " + line(name, r), flush=True)
    finally:
        display.close()
    print(f"{a.sessions} sessions printing a line every 10 ms (targets: round trip p95 < 20 ms, echo p95 < 50 ms)")
    if a.before:
        for key, what in (("trip", "round trip"), ("echo", "echo drawn"), ("frames", "frame time"), ("lag", "zero timer")):
            ratios = [x[key]["p95"] / y[key]["p95"] for x, y in zip(results["this build"], results["before"]) if y[key]["p95"]]
            print(f"{what} p95, this build against the one before, round by round: "
                  + ", ".join(f"{q:.2f}" for q in ratios) + f" (median {statistics.median(ratios):.2f})")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
