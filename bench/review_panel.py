#!/usr/bin/env python3
"""The review's diff view in the application's page: a 3,000-line file with
300 lines edited and 31 removed, and the same file with every line
rewritten, mounted in the unified and the split layout, from the call to
the second painted frame (target: within the diff's 300 ms limit). Medians
and p95 of 7 mounts each, after one warm-up; with the changed lines and
the removed lines drawn at the last mount. Then the rewritten file's fold
of removed lines opened, from the click to the second painted frame
(target: one frame's work, under 50 ms).
    python3 bench/review_panel.py build/ondrel-workspace"""
import glob
import json
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
import harness  # noqa: E402

RUNS = 7

# The page script's start: the diff view's module, a host to draw into and
# the loop over the runs (a warm-up first).
START = """
const done = arguments[arguments.length - 1];
(async () => {
  const { mountDiff } = await import(url);
  const host = document.createElement('div');
  host.style.cssText = 'position:fixed;left:0;top:0;width:1200px;height:800px;overflow:auto;z-index:99;background:#fff';
  document.body.append(host);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const times = [];
  let drawn = null;
  for (let i = 0; i <= runs; i++) {
"""

MEASURE = """
const [url, before, after, mode, runs] = arguments;
""" + START + """
    const t0 = performance.now();
    const view = mountDiff(host, { root: '/p', path: 'big.ts', before, after, mode });
    await frame(); await frame();
    const t = performance.now() - t0;
    const ok = !!host.querySelector('.cm-editor');
    drawn = [host.querySelectorAll('.cm-changedLine').length, host.querySelectorAll('.cm-deletedLine').length];
    view.destroy();
    if (!ok) return done({ error: 'no editor drawn' });
    if (i > 0) times.push(t);
  }
  host.remove();
  done({ times, drawn });
})().catch((e) => done({ error: String(e) }));
"""


FOLD = """
const [url, before, after, runs] = arguments;
""" + START + """
    const view = mountDiff(host, { root: '/p', path: 'big.ts', before, after, mode: 'unified' });
    await frame(); await frame();
    const fold = host.querySelector('.cm-deletedChunk > .cm-collapsedLines');
    if (!fold) return done({ error: 'no fold drawn' });
    const shown = host.querySelectorAll('.cm-deletedLine').length;
    const t0 = performance.now();
    fold.click();
    await frame(); await frame();
    const t = performance.now() - t0;
    drawn = [shown, host.querySelectorAll('.cm-deletedLine').length];
    view.destroy();
    if (i > 0) times.push(t);
  }
  host.remove();
  done({ times, drawn });
})().catch((e) => done({ error: String(e) }));
"""


def stats(times):
    times = sorted(times)
    at = lambda q: times[min(len(times) - 1, int(q * len(times)))]  # noqa: E731
    return f"median {at(0.5):.0f} ms, p95 {at(0.95):.0f} ms"


def main():
    chunks = glob.glob(os.path.join(here, "..", "web", "dist", "assets", "diff-*.js"))
    if len(chunks) != 1:
        sys.exit(f"the diff view's chunk was not found once in web/dist/assets (found {len(chunks)})")
    lines = [f'  const value{i} = compute({i}, "item {i}"); // line {i}' for i in range(3000)]
    after = [line.replace("compute", "computeAgain") if i % 10 == 3 else line for i, line in enumerate(lines) if i % 97 != 5]
    rewritten = [f"{line[::-1]} {i * 7}" for i, line in enumerate(lines)]
    before_text = "\n".join(lines) + "\n"
    files = (("300 edited, 31 removed", "\n".join(after) + "\n"), ("every line rewritten", "\n".join(rewritten) + "\n"))
    root = tempfile.mkdtemp(prefix="ondrel-bench-review-")
    home = os.path.join(root, "home")
    data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
    os.makedirs(data)
    with open(os.path.join(data, "workspace.json"), "w") as f:
        json.dump({"version": 1, "onboarded": True}, f)
    display = harness.Display()
    app = harness.App(display, env={"SHELL": "/bin/bash"}, home=home)
    try:
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        url = app.execute("return new URL('assets/' + arguments[0], location.href).href;", os.path.basename(chunks[0]))
        for name, after_text in files:
            for mode in ("unified", "split"):
                got = app.execute_async(MEASURE, url, before_text, after_text, mode, RUNS, timeout=120)
                if "error" in got:
                    sys.exit(f"{mode}: {got['error']}")
                changed, removed = got["drawn"]
                print(f"review diff view, 3,000 lines, {name}, {mode}: {stats(got['times'])} (target < 300 ms);"
                      f" drawn: {changed} changed lines, {removed} removed lines")
        got = app.execute_async(FOLD, url, before_text, files[1][1], RUNS, timeout=120)
        if "error" in got:
            sys.exit(f"fold: {got['error']}")
        shown, opened = got["drawn"]
        print(f"the rewritten file's fold of removed lines opened: {stats(got['times'])} (target < 50 ms);"
              f" removed lines drawn {shown} before, {opened} after")
    finally:
        app.close()
        display.close()
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
