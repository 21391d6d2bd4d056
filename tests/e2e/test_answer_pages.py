"""Answer pages in a real Claude Code session's conversation (scripted
model): a Mermaid diagram, a page that hides a meta refresh from a plain
reading, and a page with a link and a button that moves it become
cards; the diagram draws with the Mermaid library and saves through the
native save dialog as an SVG, cleaned also of what a frame could send; that page is held back; the
last page's link does not navigate, Escape inside it closes the viewer,
and when it goes elsewhere it is put back once, then no longer shown."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from base import _Display
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

PANE = "document.getElementById('conv-pane')"
VIEWER = "document.getElementById('ap-viewer')"

DIAGRAM = "---\ntitle: Release flow\n---\nflowchart LR\n  build[Build it] --> ship[Ship it]"
# The parser would read this refresh out of the noembed element: held back.
REFRESH = ("<!DOCTYPE html><html><head><title>Moving on</title></head><body><noembed><p title=\"</noembed>"
           "<meta http-equiv=refresh content=0;url=about:blank>\"></p></noembed>x</body></html>")
MOVER = ("<!doctype html><html><head><title>Mover</title></head><body><a id=\"go\" href=\"about:blank\">away</a>"
         "<svg width=\"20\" height=\"20\"><a id=\"sv\" xlink:href=\"about:blank\"><rect width=\"20\" height=\"20\"/></a></svg>"
         "<button id=\"move\" onclick=\"location.replace('about:blank')\">move</button></body></html>")
ANSWER = ("Here is the flow:\n\n```mermaid\n" + DIAGRAM + "\n```\n\nAnd two pages:\n\n```html\n" + REFRESH +
          "\n```\n\n```html\n" + MOVER + "\n```\n")


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class AnswerPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-answer-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.folder = os.path.join(cls.tmp, "home", "pages-project")
        cls.out = os.path.join(cls.tmp, "saved")
        os.makedirs(cls.out)
        cls.model = rig.start_model([{"text": ANSWER}], cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        os.makedirs(os.path.join(cls.folder, ".claude"))
        subprocess.run(["git", "init", "-q"], cwd=cls.folder, check=True)
        with open(os.path.join(cls.folder, ".claude", "settings.local.json"), "w") as f:
            json.dump({"permissions": {"allow": []}}, f)
        cls.home.trust(cls.folder)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def wait(self, expr, timeout=60, shot="answer-pages-failed"):
        try:
            self.app.wait_for(expr, timeout=timeout)
        except Exception:
            self.app.screenshot(shot)
            raise

    def open_card(self, n):
        self.app.execute(f"const c = {PANE}.querySelectorAll('.ap-card')[{n}]; c.scrollIntoView(); c.click();")
        self.wait(f"!!{VIEWER}")

    def into_frame(self):
        # WebKit's driver takes the frame's index among the window's frames.
        index = self.app.execute("const w = document.querySelector('#ap-viewer iframe').contentWindow; for (let i = 0; i < window.frames.length; i++) if (window.frames[i] === w) return i; return -1;")
        self.app._req("POST", self.app._s("/frame"), {"id": index})

    def out_of_frame(self):
        self.app._req("POST", self.app._s("/frame"), {"id": None})

    def save_as(self, path):
        env = self.app.env
        deadline = time.time() + 30
        wid = None
        while time.time() < deadline and not wid:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Save the drawing$"], env=env,
                               capture_output=True, text=True)
            wid = (r.stdout.split() or [None])[0]
            time.sleep(0.1)
        self.assertTrue(wid, "the save dialog did not open")
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env, check=False)
        # The name field holds the offered name, selected: the full path replaces it.
        subprocess.run(["xdotool", "key", "--window", wid, "ctrl+a"], env=env, check=True)
        subprocess.run(["xdotool", "type", "--window", wid, "--delay", "20", path], env=env, check=True)
        # A Return the name field's completion takes leaves the dialog open:
        # pressed again until the dialog has gone.
        deadline = time.time() + 30
        while time.time() < deadline:
            subprocess.run(["xdotool", "key", "--window", wid, "Return"], env=env, check=False)
            gone = time.time() + 3
            while time.time() < gone and self.dialog_shown():
                time.sleep(0.1)
            if not self.dialog_shown():
                return
        self.fail("the save dialog did not take the name")

    def dialog_shown(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Save the drawing$"], env=self.app.env,
                           capture_output=True, text=True)
        return bool(r.stdout.split())

    def test_cards_the_diagram_and_the_pages(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", self.folder, "Show me.")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        app.wait_for("!document.getElementById('view-session').hidden")

        self.wait(f"{PANE}?.querySelectorAll('.ap-card').length === 3", timeout=150)
        cards = app.execute(f"return [...{PANE}.querySelectorAll('.ap-card')].map(c => c.getAttribute('aria-label'));")
        self.assertEqual(cards[0], "Open diagram: Release flow, Mermaid diagram")
        self.assertRegex(cards[1], r"^Open page: Moving on, HTML page · \d+ bytes$")
        self.assertTrue(cards[2].startswith("Open page: Mover, HTML page · "))
        self.assertEqual(app.execute(f"return {PANE}.querySelectorAll('.ap-src > summary').length;"), 3)

        # The diagram draws with the Mermaid library in its own frame.
        self.open_card(0)
        self.wait(f"{VIEWER}.dataset.drawn === 'yes'", timeout=60)
        self.assertEqual(app.execute(f"return {VIEWER}.querySelector('.ap-title b').textContent;"), "Release flow")
        app.screenshot("answer-page-diagram")
        target = os.path.join(self.out, "flow.svg")
        app.execute(f"{VIEWER}.querySelector('[data-ap=save]').click();")
        self.save_as(target)
        self.wait(harness.toast_shown('Saved flow.svg'), timeout=30)
        with open(target) as f:
            svg = f.read()
        self.assertTrue(svg.startswith("<svg"), svg[:80])
        self.assertIn("Build", svg)
        self.assertIn("Ship", svg)
        for bad in ("<script", "foreignObject", "onload=", "@import"):
            self.assertNotIn(bad, svg)

        # A drawing is cleaned before it is saved: whatever the frame sends,
        # the file keeps no script, handler, outside reference or import.
        hostile = ("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" onload=\"alert(1)\">"
                   "<style>@import url(https://example.invalid/a.css); .k{fill:red}</style><script>alert(2)</script>"
                   "<foreignObject><div xmlns=\"http://www.w3.org/1999/xhtml\">x</div></foreignObject>"
                   "<a xlink:href=\"javascript:alert(3)\"><rect id=\"kept\" class=\"k\" width=\"4\" height=\"4\" onclick=\"alert(4)\"/></a>"
                   "<image href=\"https://example.invalid/p.png\"/><use href=\"#kept\"/>"
                   "<animate attributeName=\"href\" to=\"javascript:alert(5)\"/></svg>")
        for svg, state in (("", "failed"), (hostile, "yes")):
            self.into_frame()
            try:
                app.execute("parent.postMessage({type: 'ux15-answer-diagram-svg', svg: arguments[0]}, '*');", svg)
            finally:
                self.out_of_frame()
            self.wait(f"{VIEWER}.dataset.drawn === '{state}'")
        target = os.path.join(self.out, "cleaned.svg")
        app.execute(f"{VIEWER}.querySelector('[data-ap=save]').click();")
        self.save_as(target)
        self.wait(harness.toast_shown('Saved cleaned.svg'), timeout=30)
        with open(target) as f:
            svg = f.read()
        self.assertIn('id="kept"', svg)
        self.assertIn('href="#kept"', svg)
        self.assertIn(".k{fill:red}", svg)
        for bad in ("<script", "alert", "foreignObject", "example.invalid", "@import", "javascript:", "<animate"):
            self.assertNotIn(bad, svg)
        app.click("#ap-viewer [data-ap=back]")
        self.wait(f"!{VIEWER}")

        # A page that would send itself elsewhere is held back.
        self.open_card(1)
        self.wait(f"{VIEWER}.querySelector('.ap-msg')?.textContent === 'This page would send itself elsewhere as it opens, "
                  "so it is not shown. Copy source and Save still work.'")
        self.assertFalse(app.execute(f"return !!{VIEWER}.querySelector('iframe');"))
        app.click("#ap-viewer [data-ap=back]")

        # A page's link goes nowhere, and Escape inside it closes the viewer.
        self.open_card(2)
        self.wait(f"!!{VIEWER}.querySelector('iframe')")
        self.into_frame()
        try:
            app.wait_for("document.readyState === 'complete' && !!document.getElementById('go')", timeout=20)
            here = app.execute("return location.href;")
            self.assertEqual(here, "about:srcdoc")
            # The page has an origin of its own: no bridge, none of the app's, and a
            # message to the shell without the app's token is refused.
            reach = app.execute_async(
                "const done = arguments[arguments.length - 1];"
                "let parentIpc; try { parentIpc = typeof parent.__ondrel_ipc; } catch (e) { parentIpc = 'blocked'; }"
                "const own = typeof window.__ondrel_ipc;"
                "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ondrel;"
                "if (!h) { done([origin, parentIpc, own, 'no handler']); return; }"
                "h.postMessage(JSON.stringify({t: 'x', c: 'quick_look_close', a: {}}))"
                ".then(() => done([origin, parentIpc, own, 'answered']), () => done([origin, parentIpc, own, 'refused']));")
            self.assertEqual(reach[:3], ["null", "blocked", "undefined"])
            self.assertIn(reach[3], ("no handler", "refused"))
            for click in ("document.getElementById('go').click();",
                          "document.querySelector('#sv rect').dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));"):
                app.execute(click)
                time.sleep(0.3)  # a navigation, if the click were taken, would have begun
                self.assertEqual(app.execute("return location.href;"), here, click)
            # Later, so the call returns before the frame goes with the viewer.
            app.execute("setTimeout(() => document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})), 50);")
        finally:
            self.out_of_frame()
        self.wait(f"!{VIEWER}")

        # Full size moves the panel over the window: the frame is not taken
        # for a page gone elsewhere, the focus stays on the switch, and Tab
        # out of the page's last element wraps to Back.
        self.open_card(2)
        self.wait(f"!!{VIEWER}.querySelector('iframe')")
        self.assertTrue(app.execute(f"return {VIEWER}.classList.contains('is-in-pane');"))
        app.execute(f"{VIEWER}.querySelector('[data-ap=full]').focus();")
        app.key("Return")
        self.wait(f"!{VIEWER}.classList.contains('is-in-pane') && !!{VIEWER}.querySelector('iframe')")
        self.assertEqual(app.execute("return [document.activeElement.dataset.ap, document.activeElement.textContent.trim()];"),
                         ["full", "Back to the pane"])
        app.screenshot("answer-page-full-size")
        # From Save, Tab goes through the page's link, drawing and button, then back to Back.
        app.execute(f"{VIEWER}.querySelector('[data-ap=save]').focus();")
        seen = []
        for _ in range(6):
            app.key("Tab")
            time.sleep(0.3)
            seen.append(app.execute("const a = document.activeElement;"
                                    "return [a.closest('#ap-viewer') ? 'in' : 'out', a.dataset.ap || a.tagName];"))
            if seen[-1] == ["in", "back"]:
                break
        self.assertEqual(seen[-1], ["in", "back"], seen)
        self.assertNotIn("out", [w for w, _ in seen], seen)
        app.execute(f"{VIEWER}.querySelector('[data-ap=full]').focus();")
        app.key("Return")
        self.wait(f"{VIEWER}.classList.contains('is-in-pane') && !!{VIEWER}.querySelector('iframe')")
        time.sleep(1)  # a load taken for the page going elsewhere would have come
        self.assertIsNone(app.execute(f"return {VIEWER}.dataset.resets ?? null;"))
        app.click("#ap-viewer [data-ap=back]")
        self.wait(f"!{VIEWER}")

        # A page that goes elsewhere is put back once, then no longer shown.
        self.open_card(2)
        for n in (1, 2):
            self.wait(f"!!{VIEWER}.querySelector('iframe')")
            self.into_frame()
            try:
                app.wait_for("!!document.getElementById('move')", timeout=20)
                app.execute("setTimeout(() => document.getElementById('move').click(), 50);")
            finally:
                self.out_of_frame()
            self.wait(f"{VIEWER}.dataset.resets === '{n}'", timeout=30)
            if n == 1:
                self.wait(harness.toast_shown('The page tried to go elsewhere and was put back'))
        self.wait(f"{VIEWER}.querySelector('.ap-msg')?.textContent === 'This page keeps trying to go elsewhere, so it is not shown. "
                  "Copy source and Save still work.'")
        app.screenshot("answer-page-not-shown")
        app.click("#ap-viewer [data-ap=back]")
        self.wait(f"!{VIEWER}")
        self.assertEqual(app.execute(f"return {PANE}.querySelectorAll('.ap-card').length;"), 3)


if __name__ == "__main__":
    unittest.main()
