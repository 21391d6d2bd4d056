#!/usr/bin/env python3
"""Command round trip from the page: median and 95th percentile of a trivial
synchronous command called one at a time, and a burst of 10,000 calls made
at once, all of which must be answered."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
import harness  # noqa: E402


def main():
    display = harness.Display()
    app = harness.App(display)
    try:
        r = app.execute_async("""
const done = arguments[arguments.length - 1];
(async () => {
  const ipc = window.__ondrel_ipc;
  for (let i = 0; i < 200; i++) await ipc.invoke('quick_look_close', {});
  // The page's clock is coarse (1 ms), so each sample is the mean of 50
  // calls made one after another.
  const t = [];
  for (let i = 0; i < 100; i++) {
    const s = performance.now();
    for (let j = 0; j < 50; j++) await ipc.invoke('quick_look_close', {});
    t.push((performance.now() - s) / 50);
  }
  t.sort((a, b) => a - b);
  const s = performance.now();
  const all = await Promise.all(Array.from({length: 10000}, () => ipc.invoke('quick_look_close', {}).then(() => 1, () => 0)));
  const burst = performance.now() - s;
  done({median: t[t.length >> 1], p95: t[Math.floor(t.length * 0.95)], answered: all.reduce((a, b) => a + b, 0), burst});
})();
""", timeout=300)
    finally:
        app.close()
        display.close()
    print(f"round trip of a synchronous command (samples of 50 calls): median {r['median']:.3f} ms, p95 {r['p95']:.3f} ms (target median < 1 ms)")
    print(f"burst of 10,000 calls: {r['answered']} answered in {r['burst']:.0f} ms")
    if r["answered"] != 10000:
        sys.exit("lost answers in the burst")


if __name__ == "__main__":
    main()
