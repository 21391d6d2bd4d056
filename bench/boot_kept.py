#!/usr/bin/env python3
"""The start with many kept sessions, in the real application.

Usage: boot_kept.py APP [N] [--rounds R]

N shells (100 unless given) are started from the composer and the
application quits keeping them. Then, R rounds (3 unless given), each
timed from the process start: an empty home's start until the page has
booted (the floor), and the start in the home with the N kept sessions
until the page has booted and the shown session (the first one when the page
shows none) takes input (`write_pty` answers for it), then until every
session has attached again. Meanwhile
the page's thread is probed with a zero timer every few milliseconds (how
long a key would wait). The sessions start one after another, 350 ms
apart from the page's boot on: the last one is due 0.35 x (N - 1) s after
the first.

Targets: the shown session takes input within 3 times the empty start;
the last attaches within that schedule plus 5 s."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))

BOOTED = "document.documentElement.dataset.booted === '1'"

OPEN = r"""
const done = arguments[arguments.length - 1];
const [n, folder] = arguments;
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const rows = () => [...document.querySelectorAll('#side-sessions [data-session]')].map(r => r.dataset.session);
  const ids = [];
  for (let i = 0; i < n; i++) {
    const before = new Set(rows());
    document.getElementById('side-compose').click();
    while (document.getElementById('view-compose').hidden) await sleep(10);
    document.getElementById('compose-folder').value = folder;
    document.querySelector("#compose-agent [data-id='shell']").click();
    document.getElementById('compose-start').click();
    let id;
    while (!(id = rows().find(x => !before.has(x)))) await sleep(10);
    ids.push(id);
  }
  for (const id of ids)
    for (;;) {
      try { await window.__ondrel_ipc.invoke('write_pty', {id, data: ''}); break; } catch { await sleep(50); }
    }
  done(ids);
})().catch(err => done({error: String(err)}));
"""

# From the page's boot: when the shown session takes input, when each
# session took it, and the zero timer's lateness meanwhile.
WATCH = r"""
const done = arguments[arguments.length - 1];
const [ids, limitMs] = arguments;
(async () => {
  const ipc = window.__ondrel_ipc;
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const t0 = performance.now();
  const lag = [];
  let watching = true;
  const probe = (async () => {
    while (watching) {
      const s = performance.now();
      await new Promise(r => setTimeout(r, 0));
      lag.push(performance.now() - s);
      await sleep(5);
    }
  })();
  const at = {};
  let shownAt = null;
  while (performance.now() - t0 < limitMs) {
    // The session the page shows, or (showing none) the first it starts.
    const shown = document.querySelector('.shell-term:not([hidden])')?.dataset.id ?? ids[0];
    const left = ids.filter(id => !(id in at));
    // A call the page's thread has not answered in 2 s is asked again.
    await Promise.all(left.map(id => Promise.race([
      ipc.invoke('write_pty', {id, data: ''}).then(() => { at[id] = performance.now() - t0; }, () => undefined),
      sleep(2000)])));
    if (shownAt === null && shown && shown in at) shownAt = at[shown];
    if (Object.keys(at).length === ids.length && shownAt !== null) break;
    await sleep(50);
  }
  watching = false;
  await probe;
  lag.sort((a, b) => a - b);
  done({at, shownAt, lag: {p95: lag[Math.floor(lag.length * 0.95)], max: lag[lag.length - 1]}});
})().catch(err => done({error: String(err)}));
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("app")
    ap.add_argument("n", nargs="?", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    os.environ["ONDREL_APP"] = os.path.abspath(a.app)
    import harness  # noqa: E402
    env = {"SHELL": "/bin/bash"}
    home = tempfile.mkdtemp(prefix="ondrel-bench-boot-kept-")
    display = harness.Display()
    app = harness.App(display, home=home, env=env)
    app.wait_for(BOOTED, timeout=60)
    app._req("POST", app._s("/timeouts"), {"script": 900_000})
    ids = app.execute_async(OPEN, a.n, home, timeout=900)
    if isinstance(ids, dict):
        raise SystemExit("opening the sessions failed: " + ids["error"])
    time.sleep(3)
    app.close(keep_sessions=True)
    schedule = 0.35 * (a.n - 1)
    rows = []
    try:
        for rnd in range(a.rounds):
            t0 = time.monotonic()
            empty = harness.App(display, env=env)
            empty.wait_for(BOOTED, timeout=120)
            floor = time.monotonic() - t0
            empty.close()

            t0 = time.monotonic()
            app = harness.App(display, home=home, env=env)
            app.wait_for(BOOTED, timeout=300)
            booted = time.monotonic() - t0
            app._req("POST", app._s("/timeouts"), {"script": 900_000})
            w = app.execute_async(WATCH, ids, (schedule + 60) * 1000, timeout=schedule + 120)
            app.close(keep_sessions=True)
            app = None
            if "error" in w:
                raise SystemExit("watching the start failed: " + w["error"])
            # The page's clock starts with the watch, once the page has booted.
            shown = None if w["shownAt"] is None else booted + w["shownAt"] / 1000
            last = booted + max(w["at"].values()) / 1000 if len(w["at"]) == len(ids) else None
            r = {"floor": floor, "booted": booted, "shown": shown, "last": last, "lag": w["lag"],
                 "missing": len(ids) - len(w["at"]), "load": os.getloadavg()[0]}
            rows.append(r)
            missing = r["missing"]
            print(f"round {rnd + 1}: empty start {floor:.2f} s; with {a.n} kept sessions: booted {booted:.2f} s, "
                  f"shown session takes input {shown and f'{shown:.2f} s ({shown / floor:.2f}x the empty start)'}, "
                  f"last attached {last and f'{last:.2f} s ({last - booted - schedule:.2f} s after its start was due)'}"
                  f"{f', {missing} never attached' if missing else ''}; "
                  f"zero timer late p95 {w['lag']['p95']:.1f} ms, max {w['lag']['max']:.1f} ms; load {r['load']:.1f}",
                  flush=True)
    finally:
        if app:
            app.close()
        # The kept sessions end with one more start that does not keep them.
        last_app = harness.App(display, home=home, env=env)
        last_app.close()
        display.close()
        shutil.rmtree(home, ignore_errors=True)
    ok = [r for r in rows if r["shown"] is not None]
    if ok:
        ratio = statistics.median(r["shown"] / r["floor"] for r in ok)
        print(f"{a.n} kept sessions: the shown session takes input at {ratio:.2f}x the empty start (median of "
              f"{len(ok)} rounds; target: within 3x); empty start median {statistics.median(r['floor'] for r in rows):.2f} s")
    done = [r for r in rows if r["last"] is not None]
    if done:
        late = statistics.median(r["last"] - r["booted"] - schedule for r in done)
        print(f"the last session attached {statistics.median(r['last'] for r in done):.2f} s after the process start "
              f"(median), {late:.2f} s after its start was due ({schedule:.2f} s after the boot; target: within 5 s)")


if __name__ == "__main__":
    main()
