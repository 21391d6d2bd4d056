#!/usr/bin/env python3
"""The drawing ceiling: the interface's xterm.js build (the same package,
version and renderer) in a bare WebKitGTK window, fed the bytes a `cat` of
the benchmark file puts on a terminal, from memory, paced as the terminal
view paces its output. Prints one JSON line: {renderer, ms, bytes}.

Usage: xterm_ceiling.py XTERM_CEILING_BINARY WEB_DIR RENDERER(dom|webgl) FILE_BYTES"""
import json
import os
import subprocess
import sys
import tempfile

PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8">
<link rel="stylesheet" href="@WEB@/node_modules/@xterm/xterm/css/xterm.css">
<script src="@WEB@/node_modules/@xterm/xterm/lib/xterm.js"></script>
<script src="@WEB@/node_modules/@xterm/addon-webgl/lib/addon-webgl.js"></script>
</head><body style="margin:0;background:#111">
<div id="t" style="width:1440px;height:880px"></div>
<script>
(async () => {
  const wanted = "@RENDERER@", fileBytes = @BYTES@;
  // The view's own settings and pacing (web/src/features/terminals).
  const term = new Terminal({fontFamily: "monospace", fontSize: 13, lineHeight: 1.2, scrollback: 20000, cols: 160, rows: 48});
  term.open(document.getElementById("t"));
  let renderer = "dom";
  if (wanted === "webgl") {
    try { const w = new WebglAddon.WebglAddon(); term.loadAddon(w); renderer = "webgl"; } catch (e) { renderer = "dom (webgl failed: " + e + ")"; }
  }
  const line = new TextEncoder().encode(("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ".repeat(2)).slice(0, 99) + "\r\n");
  const block = new Uint8Array(line.length * 10000);
  for (let i = 0; i < 10000; i++) block.set(line, i * line.length);
  const blocks = Math.round(fileBytes / 1000000);
  const SLICE = 1 << 16, BUDGET = 1 << 20;
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  await frame();
  const t0 = performance.now();
  let inTerminal = 0, wake = null, total = 0;
  for (let n = 0; n < blocks; n++) {
    for (let at = 0; at < block.length; at += SLICE) {
      while (inTerminal >= BUDGET) await new Promise((r) => (wake = r));
      const piece = block.subarray(at, Math.min(at + SLICE, block.length));
      inTerminal += piece.length;
      total += piece.length;
      term.write(piece, () => { inTerminal -= piece.length; if (wake) { const w = wake; wake = null; w(); } });
    }
  }
  await new Promise((r) => term.write("END", r));
  await frame();
  await frame();
  window.webkit.messageHandlers.done.postMessage(JSON.stringify({renderer, ms: performance.now() - t0, bytes: total}));
})().catch((e) => window.webkit.messageHandlers.done.postMessage(JSON.stringify({error: String(e)})));
</script></body></html>
"""


def ceiling(binary, web_dir, renderer, file_bytes):
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "ceiling.html")
        with open(page, "w") as f:
            f.write(PAGE.replace("@WEB@", "file://" + os.path.abspath(web_dir)).replace("@RENDERER@", renderer)
                    .replace("@BYTES@", str(file_bytes)))
        out = subprocess.run([binary, page], capture_output=True, text=True, timeout=900).stdout.strip()
    return json.loads(out.splitlines()[-1])


if __name__ == "__main__":
    print(json.dumps(ceiling(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]))))
