#!/usr/bin/env python3
"""Starting a Claude Code session from the composer: time from Start to the
first line Claude Code shows in the session's terminal, against the time the
same claude takes to show its first line run directly in a pseudo-terminal
(median of 5 each; target ratio at most 1.3). Both run the real Claude Code
of the test rig against the scripted model, in a trusted folder."""
import os
import statistics
import sys
import tempfile
import time
import uuid

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(here, "..", "tests", "claude"))
os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
import harness  # noqa: E402
import rig  # noqa: E402

RUNS = 5

# The first row of the selected terminal that holds any text, stamped by the
# page itself so that polling does not add to the figure.
WATCH_FIRST_LINE = """
window.__firstLine = null;
const started = performance.now();
window.__started = started;
const look = () => {
  const rows = document.querySelector('.shell-term:not([hidden]) .xterm-rows');
  if (rows && [...rows.children].some(r => r.textContent.trim() !== '')) {
    window.__firstLine = performance.now() - started;
    return;
  }
  requestAnimationFrame(look);
};
requestAnimationFrame(look);
document.getElementById('compose-start').click();
"""


def direct_first_line(home, folder):
    """Milliseconds from the start of claude to its first visible text."""
    t0 = time.monotonic()
    term = rig.Terminal(home, folder, args=["--session-id", str(uuid.uuid4())])
    try:
        while not term.text():
            if time.monotonic() - t0 > 60 or not term._pump(0.01):
                raise RuntimeError("claude showed nothing within 60 s")
        return (time.monotonic() - t0) * 1000
    finally:
        term.close()


def app_first_line(app, folder):
    if app.execute("return document.getElementById('view-compose').hidden;"):
        app.execute("document.getElementById('side-compose').click();")
    app.wait_for("!document.getElementById('view-compose').hidden")
    app.execute("document.getElementById('compose-folder').value = arguments[0];"
                "document.getElementById('compose-goal').value = '';"
                "document.querySelector(\"#compose-agent [data-id='claude']\").click();", folder)
    app.execute(WATCH_FIRST_LINE)
    app.wait_for("window.__firstLine !== null", timeout=90)
    text = app.execute("return document.querySelector('.shell-term:not([hidden]) .xterm-rows').textContent;")
    if "Could not start:" in text:
        raise RuntimeError(text.strip())
    ms = app.execute("return window.__firstLine;")
    app.execute("document.getElementById('sess-close')?.click();")
    return ms


def main():
    if not rig.claude_binary():
        print("claude_start: Claude Code is not installed (scripts/setup.sh installs the test rig's copy)")
        return 1
    with tempfile.TemporaryDirectory(prefix="claude-start-") as tmp:
        model = rig.start_model([{"text": "Ready."}] * (4 * RUNS), tmp)
        home = rig.ClaudeHome(model, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        folder = os.path.join(home.path, "project")
        os.makedirs(folder)
        home.trust(folder)
        try:
            direct = [direct_first_line(home, folder) for _ in range(RUNS)]
            app = harness.App(harness.Display() if "DISPLAY" not in os.environ else _Env(), env=home.env(),
                              home=home.path)
            try:
                app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
                in_app = [app_first_line(app, folder) for _ in range(RUNS)]
            finally:
                app.close()
        except RuntimeError as e:
            print(f"claude_start: {e}")
            return 1
        finally:
            home.close()
            model.stop()
    d, a = statistics.median(direct), statistics.median(in_app)
    print(f"Claude Code start to first line: application {a:.0f} ms, direct {d:.0f} ms, ratio {a / d:.2f} (target <= 1.3)")
    return 0


class _Env:
    name = os.environ.get("DISPLAY", "")


if __name__ == "__main__":
    sys.exit(main())
