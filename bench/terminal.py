#!/usr/bin/env python3
"""Terminal throughput and echo latency in the real application, against
what the parts below it allow.

Usage: terminal.py APP [XTERM_CEILING WEB_DIR]

Measures, for a `cat` of a 100 MB file:
- the pseudo-terminal read alone: a plain reader (64 KiB reads, as the
  core's) drains the same `cat`; the most the core can pass on; and the
  same with the terminal's output processing off (`stty -opost`, as raw-mode
  programs print), where the read runs several times as fast;
- delivery to the page: a session whose output stream the page reads
  without drawing it, until the last byte arrived, and the processor time
  the application, its WebKit processes and the keeper took meanwhile (the
  work per byte between the terminal and the page); for each case the
  plain read and the delivery take turns, three rounds, and the fastest of
  each counts (the machine's load moves within a run);
- drawn in the terminal view: a shell in the view (parsed in its worker,
  the visible terminal given the state), until the line printed
  after the file shows;
- the ceiling: the same xterm.js build and renderer in a bare WebKitGTK page
  fed the same bytes from memory (bench/xterm_ceiling.py), with the DOM and
  the WebGL renderer;
- drawn while another terminal floods behind it: the same `cat` in the view
  while a hidden terminal of the view prints the file over and over (its
  output parsed in a worker too);
- keystroke echo (write_pty to the echo in the page's stream) while the view
  is idle and while another session floods the view."""
import json
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, here)
os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
import harness  # noqa: E402
import xterm_ceiling  # noqa: E402
from startup import descendants  # noqa: E402

SIZE = int(os.environ.get("ONDREL_BENCH_CAT_BYTES", "100000000"))


def make_file(path):
    line = (b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" * 2)[:99] + b"\n"
    block = line * 10_000
    with open(path, "wb") as f:
        left = SIZE
        while left > 0:
            f.write(block[:left])
            left -= len(block)


# The same `cat` with the terminal's output processing switched off (no
# "\r" put before every "\n"), as raw-mode and full-screen programs run:
# the kernel hands it on several times as fast. The plain reader and the
# session run this same command line.
RAW = "stty -opost; cat big.txt; stty opost"


def pty_read_seconds(path, raw=False):
    """`cat` into a pseudo-terminal, with the usual output processing or
    (raw) with it switched off as RAW does, read in 64 KiB reads until its
    end."""
    master, slave = os.openpty()
    t0 = time.monotonic()
    argv = ["sh", "-c", RAW.replace("big.txt", '"$0"'), path] if raw else ["cat", path]
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    while True:
        try:
            if not os.read(master, 65536):
                break
        except OSError:
            break
    seconds = time.monotonic() - t0
    proc.wait()
    os.close(master)
    return seconds


# The processes between the terminal and the page (not the programs the
# keepers run): the application's tree, and the keepers it started for this
# home (a keeper lives outside the tree).
CHAIN = {"ondrel-workspac", "WebKitWebProces", "WebKitNetworkPr", "ondrel-keeper"}


def chain_pids(root, home):
    pids = set(descendants(root))
    for p in os.listdir("/proc"):
        try:
            if p.isdigit() and home.encode() in open(f"/proc/{p}/cmdline", "rb").read():
                pids.add(int(p))
        except OSError:
            pass
    return pids


def chain_cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            if open(f"/proc/{p}/comm").read().strip() not in CHAIN:
                continue
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # user and system time
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


PAGE_PROBES = r"""
// A session whose output stream the page reads without drawing: bytes
// counted, the 0x01 marks printf puts around a measured command, and a
// hook that sees each answer.
window.__bench = {};
window.__benchSession = async (id, cwd) => {
  const ipc = window.__ondrel_ipc;
  const r = {total: 0, marks: 0, lastAt: 0, onBytes: null};
  window.__bench[id] = r;
  await ipc.stream('pty/' + id, 'open');
  (async () => {
    for (;;) {
      const {bytes, end} = await ipc.stream('pty/' + id);
      r.total += bytes.length;
      for (let at = bytes.indexOf(1); at >= 0; at = bytes.indexOf(1, at + 1)) { r.marks++; r.lastAt = performance.now(); }
      if (r.onBytes) r.onBytes(bytes);
      if (end) return;
    }
  })();
  await ipc.invoke('spawn_session', {id, kind: 'shell', cwd, resume: false, cols: 120, rows: 36});
};
"""

# Delivery to the page, not drawn: one command line in the session the page
# reads, from the key until its last byte arrived.
DELIVERY_OPEN = r"""
const done = arguments[arguments.length - 1];
(async () => {
  await window.__benchSession('bench-delivery', arguments[0]);
  const d = window.__bench['bench-delivery'];
  while (d.total === 0) await new Promise(r => setTimeout(r, 10));
  await new Promise(r => setTimeout(r, 500));
  done(true);
})().catch(err => done({error: String(err)}));
"""

DELIVERY = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const d = window.__bench['bench-delivery'];
  const marks = d.marks;
  const t0 = performance.now();
  await window.__ondrel_ipc.invoke('write_pty', {id: 'bench-delivery', data: "printf '\\001'; " + arguments[0] + "; printf '\\001'\r"});
  while (d.marks < marks + 2) await new Promise(r => setTimeout(r, 2));
  done(d.lastAt - t0);
})().catch(err => done({error: String(err)}));
"""

MEASURE = r"""
const done = arguments[arguments.length - 1];
const [home] = arguments;
(async () => {
  const ipc = window.__ondrel_ipc;
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const view = document.querySelector('.shell-term:not([hidden])').dataset.id;
  const rows = () => document.querySelector('.shell-term:not([hidden]) .xterm-rows').textContent;

  // Drawn in the terminal view.
  let t0 = performance.now();
  await ipc.invoke('write_pty', {id: view, data: "cat big.txt; echo END''MARK\r"});
  while (!rows().includes('ENDMARK')) await sleep(5);
  const drawn = performance.now() - t0;
  await sleep(1000);

  // Drawn while a hidden terminal floods.
  const hidden = document.querySelector('.shell-term[hidden]').dataset.id;
  await ipc.invoke('write_pty', {id: hidden, data: "while :; do cat big.txt; done\r"});
  await sleep(1000);
  t0 = performance.now();
  await ipc.invoke('write_pty', {id: view, data: "clear; cat big.txt; echo BESIDE''MARK\r"});
  while (!rows().includes('BESIDEMARK')) await sleep(5);
  const beside = performance.now() - t0;
  await ipc.invoke('write_pty', {id: hidden, data: "\x03"});
  await sleep(1000);

  // Echo in a session the page reads: one key, until its echo arrives.
  await window.__benchSession('bench-echo', home);
  const e = window.__bench['bench-echo'];
  while (e.total === 0) await sleep(10);
  const echoes = async (n) => {
    const samples = [];
    for (let i = 0; i < n; i++) {
      for (const ch of [String.fromCharCode(97 + i % 26), '\x7f']) {
        const want = ch === '\x7f' ? 8 : ch.charCodeAt(0);
        const got = new Promise(res => { e.onBytes = b => { if (b.includes(want)) { e.onBytes = null; res(performance.now()); } }; });
        const s = performance.now();
        await ipc.invoke('write_pty', {id: 'bench-echo', data: ch});
        const at = await got;
        if (ch !== '\x7f' && i >= 10) samples.push(at - s);
      }
      await sleep(20);
    }
    samples.sort((a, b) => a - b);
    return {median: samples[samples.length >> 1], p95: samples[Math.floor(samples.length * 0.95)]};
  };
  const idle = await echoes(110);
  // The view floods while the keys are typed.
  await ipc.invoke('write_pty', {id: view, data: "while :; do cat big.txt; done\r"});
  await sleep(2000);
  const flooding = await echoes(110);
  await ipc.invoke('write_pty', {id: view, data: "\x03"});
  await ipc.invoke('kill_pty', {id: 'bench-echo'});
  const t = document.querySelector('.shell-term:not([hidden]) .xterm-rows').children.length;
  done({drawn, beside, idle, flooding, rows: t});
})().catch(err => done({error: String(err)}));
"""


def main():
    display = harness.Display()
    app = harness.App(display, env={"SHELL": "/bin/bash"})
    big = os.path.join(app.home, "big.txt")
    try:
        make_file(big)
        app.wait_for("document.documentElement.dataset.booted === '1'")
        app.execute("document.getElementById('compose-shell').click();"
                    "document.getElementById('shell-folder').value = arguments[0];", app.home)
        # Two shells, the first one shown: the second floods behind it.
        shown = "document.querySelector('.shell-term:not([hidden])')"
        prompt = f"/[#$]/.test({shown}?.querySelector('.xterm-rows')?.textContent)"
        app.click("#shell-open")
        app.wait_for(prompt)
        first = app.execute(f"return {shown}.dataset.id")
        app.click("#shell-open")
        app.wait_for(f"{shown}?.dataset.id !== {json.dumps(first)} && {prompt}")
        app.click(f"#shell-tabs .ui-tab[data-id='{first}']")
        app.wait_for(f"{shown}?.dataset.id === {json.dumps(first)}")
        app._req("POST", app._s("/timeouts"), {"script": 1_800_000})
        app.execute(PAGE_PROBES)
        opened = app.execute_async(DELIVERY_OPEN, app.home, timeout=60)
        if opened is not True:
            raise SystemExit(f"terminal benchmark failed: {opened}")
        # The plain read and the delivery of each case in turn, three rounds
        # (the machine's load moves): the fastest of each.
        cases = {"usual": ("cat big.txt", False), "raw": (RAW, True)}
        reads = {name: [] for name in cases}
        deliveries = {name: [] for name in cases}
        for _ in range(3):
            for name, (line, raw) in cases.items():
                reads[name].append(pty_read_seconds(big, raw))
                pids = chain_pids(app.driver.pid, app.home)
                cpu0 = chain_cpu_seconds(pids)
                ms = app.execute_async(DELIVERY, line, timeout=600)
                if not isinstance(ms, (int, float)):
                    raise SystemExit(f"terminal benchmark failed: {ms}")
                deliveries[name].append((ms, chain_cpu_seconds(pids) - cpu0))
                time.sleep(0.5)
        app.execute_async("const done = arguments[arguments.length - 1];"
                          "window.__ondrel_ipc.invoke('kill_pty', {id: 'bench-delivery'}).then(() => done(1));")
        r = app.execute_async(MEASURE, app.home, timeout=1800)
    finally:
        app.close()
        display.close()
    if "error" in r:
        raise SystemExit("terminal benchmark failed: " + r["error"])
    ceilings = {}
    if len(sys.argv) > 3:
        os.environ["DISPLAY"] = os.environ.get("DISPLAY", "")
        for renderer in ("dom", "webgl"):
            ceilings[renderer] = xterm_ceiling.ceiling(sys.argv[2], sys.argv[3], renderer, SIZE)
    mb = SIZE / 1e6
    rate = lambda ms: mb / (ms / 1000)  # noqa: E731
    figures = {}
    for name in cases:
        ms, cpu_s = min(deliveries[name])
        figures[name] = {"read": mb / min(reads[name]), "delivered": rate(ms), "cpu": cpu_s, "cores": cpu_s / (ms / 1000),
                         "reads": [mb / x for x in reads[name]], "deliveries": [rate(x) for x, _ in deliveries[name]]}
    drawn = rate(r["drawn"])
    beside = rate(r["beside"])
    for name, label in (("usual", "with the usual output processing"), ("raw", f"with output processing off ({RAW})")):
        f = figures[name]
        print(f"terminal, cat of {mb:.0f} MB {label}, the fastest of 3 rounds each: pseudo-terminal read alone "
              f"{f['read']:.1f} MB/s; delivered to the page {f['delivered']:.1f} MB/s ({f['delivered'] / f['read']:.2f} "
              f"of the read; target >= 0.8 when the read runs above 100 MB/s); the application, its WebKit processes "
              f"and the keeper took {f['cpu']:.2f} s of processor meanwhile ({f['cores']:.2f} cores); rounds: read "
              + ", ".join(f"{x:.1f}" for x in f["reads"]) + "; delivered " + ", ".join(f"{x:.1f}" for x in f["deliveries"]))
    print(f"drawn in the view {drawn:.1f} MB/s; drawn while a hidden terminal floods {beside:.1f} MB/s "
          f"({beside / drawn:.2f} of it alone)")
    for renderer, c in ceilings.items():
        if "error" in c:
            print(f"ceiling ({renderer}): {c['error']}")
            continue
        ceiling = rate(c["ms"])
        print(f"ceiling, xterm.js alone in WebKitGTK ({c['renderer']} renderer): {ceiling:.1f} MB/s; "
              f"the view draws {drawn / ceiling:.2f} of it")
    target = min(50.0, 0.8 * rate(ceilings["dom"]["ms"])) if "dom" in ceilings and "ms" in ceilings["dom"] else 50.0
    print(f"drawn target: {target:.1f} MB/s (50 MB/s or 0.8 of the DOM ceiling, whichever is lower): "
          f"{'met' if drawn >= target else 'not met'}")
    for name in ("idle", "flooding"):
        e = r[name]
        print(f"keystroke echo while the view is {name}: median {e['median']:.2f} ms, p95 {e['p95']:.2f} ms "
              "(target p95 < 20 ms)")
    print(json.dumps({"delivery": figures, "drawn": drawn, "beside": beside,
                      "ceilings": {k: rate(v["ms"]) for k, v in ceilings.items() if "ms" in v}, "echo": r}))

if __name__ == "__main__":
    main()
