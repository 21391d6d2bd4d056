#!/usr/bin/env python3
"""Terminal throughput and echo latency in the real application.

A shell session is opened in the terminal view. Throughput: `cat` of a
100 MB file, measured from the typed command to the moment its last byte
reached the page as "pty-output", and to the moment the terminal view shows
the line printed after it. Echo latency: single keystrokes sent with
write_pty while the view is idle, timed until their echo arrives back at
the page."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
import harness  # noqa: E402

SIZE = int(os.environ.get("ONDREL_BENCH_CAT_BYTES", "100000000"))


def make_file(path):
    line = (b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" * 2)[:99] + b"\n"
    block = line * 10_000
    with open(path, "wb") as f:
        left = SIZE
        while left > 0:
            f.write(block[:left])
            left -= len(block)


def main():
    display = harness.Display()
    app = harness.App(display, env={"SHELL": "/bin/bash"})
    try:
        big = os.path.join(app.home, "big.txt")
        make_file(big)
        app.wait_for("document.documentElement.dataset.booted === '1'")
        app.execute("document.getElementById('compose-shell').click();"
                    "document.getElementById('shell-folder').value = arguments[0];", app.home)
        app.click("#shell-open")
        app.wait_for("document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent.includes('#')"
                     " || document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent.includes('$')")
        app._req("POST", app._s("/timeouts"), {"script": 900_000})
        r = app.execute_async("""
const done = arguments[arguments.length - 1];
const size = arguments[0];
(async () => {
  const ipc = window.__ondrel_ipc;
  const id = document.querySelector('.shell-term:not([hidden])').dataset.id;
  const rows = () => document.querySelector('.shell-term:not([hidden]) .xterm-rows').textContent;
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  let bytes = 0, lastAt = 0, echo = null;
  await ipc.listen('pty-output', p => {
    if (p.id !== id) return;
    const n = p.data.length, pad = p.data.endsWith('==') ? 2 : p.data.endsWith('=') ? 1 : 0;
    bytes += n / 4 * 3 - pad;
    lastAt = performance.now();
    if (echo && atob(p.data).includes(echo.ch)) { echo.done(performance.now()); echo = null; }
  });

  // Throughput.
  const t0 = performance.now();
  await ipc.invoke('write_pty', {id, data: "cat big.txt; echo END''MARK\\r"});
  while (bytes < size) await sleep(5);
  const atPage = lastAt - t0;
  while (!rows().includes('ENDMARK')) await sleep(5);
  const inView = performance.now() - t0;
  const received = bytes;
  await sleep(1000);

  // Echo latency while idle: one key, wait for its echo, erase it.
  const wait = ch => new Promise(res => { echo = {ch, done: res}; });
  const samples = [];
  for (let i = 0; i < 220; i++) {
    const ch = String.fromCharCode(97 + i % 26);
    const got = wait(ch);
    const s = performance.now();
    await ipc.invoke('write_pty', {id, data: ch});
    const e = await got;
    if (i >= 20) samples.push(e - s);
    const erased = wait('\\b');
    await ipc.invoke('write_pty', {id, data: '\\x7f'});
    await erased;
    await sleep(20);
  }
  samples.sort((a, b) => a - b);
  done({atPage, inView, received, median: samples[samples.length >> 1], p95: samples[Math.floor(samples.length * 0.95)]});
})();
""", SIZE, timeout=900)
    finally:
        app.close()
        display.close()
    mb = SIZE / 1e6
    print(f"terminal throughput, cat of {mb:.0f} MB: {mb / (r['atPage'] / 1000):.1f} MB/s to the page "
          f"({r['received'] / 1e6:.1f} MB received), {mb / (r['inView'] / 1000):.1f} MB/s shown in the terminal view "
          f"(target >= 50 MB/s)")
    print(f"keystroke echo while idle: median {r['median']:.2f} ms, p95 {r['p95']:.2f} ms (target p95 < 20 ms)")


if __name__ == "__main__":
    main()
