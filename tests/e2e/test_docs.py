"""The project page's Docs and Search tabs against the companion stand-in:
the page list with its groups and filter, the reader with sections, anchor
chips, notes and page links, a page whose Markdown carries markup and a
javascript: link, the anchor preview closed by Escape, thumbnails of an
anchored picture and PDF, a Markdown file previewed as rendered text, the
remembered page;
and the search view opened by its shortcut (Ctrl+Shift+F here), re-run on a toggle, opening a
hit with Enter."""
import json
import os
import shutil
import tempfile
import time
import unittest

import harness
from base import _Display
from test_media import blank_pdf, png

STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")

CLICK_OPTION = """
const want = arguments[0];
const opt = [...document.querySelectorAll('#pal-list [role=option]')].find(e => e.textContent.includes(want));
if (opt) opt.click();
return !!opt;
"""

CONN = "// opens a connection\nuse std::net;\n\npub fn open(addr: &str) {\n    connect(addr);\n}\n"


def pages():
    return [
        {"id": "overview", "title": "Overview", "status": "canonical", "summary": "What the project is",
         "sections": [
             {"text": "Start with [[setup|the setup page]]. <img src=x onerror=\"window.__pwned=1\">"
                      " and [run me](javascript:window.__pwned=2) or [site](https://example.com)."},
             {"heading": "Connections", "text": "The `open` function in src/conn.rs dials out.",
              "anchors": [{"path": "src/conn.rs", "symbol": "net::open", "state": "moved"}],
              "notes": [{"body": "Retries were added since.", "author": "agent-7"},
                        {"body": "Old note", "state": "resolved"}]},
         ],
         "anchors": [{"path": "src/gone.rs", "state": "deleted"}]},
        # Times as whole seconds, as the tool may give them.
        {"id": "setup", "title": "Setup", "status": "draft", "updated": 1714557600,
         "sections": [{"heading": "Build", "text": "Run ninja.", "notes": [{"body": "Pinned.", "at": 1714557600}]}],
         "anchors": [{"path": "docs/shot.png"}, {"path": "./docs/spec.pdf"}, {"path": "docs/guide.md"}]},
        {"id": "old", "title": "Old design", "status": "retired"},
    ]


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class DocsAndSearch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-docs-")
        cls.home = os.path.join(cls.root, "home")
        cls.data = os.path.join(cls.home, ".ondrel")
        cls.project = os.path.join(cls.root, "proj")
        os.makedirs(cls.data)
        os.makedirs(os.path.join(cls.project, "src"))
        with open(os.path.join(cls.project, "src", "conn.rs"), "w") as f:
            f.write(CONN)
        with open(os.path.join(cls.project, "src", "app.ts"), "w") as f:
            f.write("import { open } from './conn';\nopen('x');\n")
        os.makedirs(os.path.join(cls.project, "docs"))
        with open(os.path.join(cls.project, "docs", "shot.png"), "wb") as f:
            f.write(png(40, 30))
        with open(os.path.join(cls.project, "docs", "spec.pdf"), "wb") as f:
            f.write(blank_pdf(2, 300, 400))
        with open(os.path.join(cls.project, "docs", "guide.md"), "w") as f:
            f.write("# Guide\n\nSee [the opener](../src/conn.rs#L4), not [this](../../etc/passwd).\n")
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(cls.home, name), "w") as f:
                f.write(f"export PATH='{STANDIN_DIR}':\"$PATH\"\n")
        with open(os.path.join(cls.data, "standin-scenario.json"), "w") as f:
            json.dump({"docs_vault": {cls.project: {"vault": "team", "pages": pages()}}}, f)
        app_data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(app_data)
        with open(os.path.join(app_data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "proj"}]}, f)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=cls.home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def log(self, key):
        out = []
        try:
            with open(os.path.join(self.data, "standin.log")) as f:
                for line in f:
                    e = json.loads(line)
                    if key in e:
                        out.append(e)
        except FileNotFoundError:
            pass
        return out

    def open_project(self):
        app = self.app
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", "proj")
        deadline = time.time() + 20
        while not app.execute(CLICK_OPTION, self.project):
            self.assertLess(time.time(), deadline, "no palette entry for the project")
            time.sleep(0.1)
        app.wait_for("document.getElementById('app').dataset.view === 'project'")

    def tab(self, name):
        self.app.wait_for(f"(() => {{ const t = [...document.querySelectorAll('[data-project-tab=\"{name}\"]')]"
                          ".find(e => e.offsetParent); if (t?.classList.contains('is-on')) return true; t?.click(); return false; })()")

    def test_a_docs_list_reader_and_preview(self):
        app = self.app
        self.open_project()
        self.tab("docs")
        app.wait_for("document.querySelectorAll('[data-doc-row]').length === 3", timeout=60)
        groups = app.execute("return [...document.querySelectorAll('.dc-group-h')].map(e => e.textContent);")
        self.assertEqual(groups, ["Canonical 1", "Drafts 1", "Retired 1"])
        self.assertEqual(app.text_content(".dc-sub"), "Shared · team")
        # The first page opens by itself.
        app.wait_for("document.querySelector('.dc-article-t')?.textContent === 'Overview'", timeout=60)
        meta = app.text_content(".dc-meta")
        self.assertIn("1 section", meta)
        self.assertIn("1 to verify · 1 gone", meta)
        self.assertIn("1 open note", meta)
        self.assertEqual(app.execute("return [...document.querySelectorAll('.dc-note')].map(e => e.textContent);"),
                         ["Retries were added since.agent-7"])
        # The notes margin runs beside the whole article: the section without
        # a note keeps the same text width as the one with it.
        self.assertTrue(app.execute("return document.querySelector('.dc-article').classList.contains('has-notes');"))
        widths = app.execute("return [...document.querySelectorAll('.dc-article .dc-body')].map(e => e.offsetWidth);")
        self.assertEqual(len(set(widths)), 1, widths)
        # Markup in the page stays text; only vouched links are live.
        self.assertEqual(app.execute("return document.querySelectorAll('.dc-article img, .dc-article [href], .dc-article [onerror]').length;"), 0)
        self.assertIn("<img src=x", app.text_content(".dc-article"))
        self.assertEqual(app.execute("return [...document.querySelectorAll('.dc-article [data-ext]')].map(e => e.dataset.ext);"),
                         ["https://example.com"])
        app.execute("document.querySelector('.dc-deadlink')?.click();")
        time.sleep(0.5)
        self.assertIsNone(app.execute("return window.__pwned ?? null;"))
        # The gone anchor is disabled; the moved one previews the file at its symbol.
        self.assertTrue(app.execute("return document.querySelector('[data-doc-anchor=\"page:0\"]').disabled;"))
        chip = "[data-doc-anchor=\"s1:0\"]"
        self.assertEqual(app.text_content(f"{chip}"), "conn.rs · net::open to verify")
        app.click(chip)
        app.wait_for("document.querySelector('#dc-preview .is-focus')?.dataset.n === '4'", timeout=30)
        self.assertIn("to verify", app.text_content(".dc-pv-state"))
        app.screenshot("docs-reader-preview")
        app.key("Escape")
        app.wait_for("document.getElementById('dc-preview').hidden === true")
        # A page link selects its page; the filter narrows the list.
        app.click(".doc-link[data-doc-page=\"setup\"]")
        app.wait_for("document.querySelector('.dc-article-t')?.textContent === 'Setup'", timeout=30)
        self.assertRegex(app.text_content(".dc-meta"), r"updated \d+d ago$")
        self.assertRegex(app.text_content(".dc-note-f"), r"^\d+d ago$")
        # Its anchored picture and PDF show as thumbnails; the Markdown file
        # previews.
        app.wait_for("document.querySelectorAll('.dc-describes .dc-media .md-tile.is-ok img').length === 2", timeout=60)
        self.assertEqual(app.execute("return [...document.querySelectorAll('.dc-media .md-tile')].map(t => t.dataset.mdPath);"),
                         [os.path.join(self.project, "docs", "shot.png"), os.path.join(self.project, "docs", "spec.pdf")])
        # A thumbnail opens the viewer, with the page's other media beside it.
        app.click(".dc-media .md-tile")
        app.wait_for("document.querySelector('#md-viewer .md-title b')?.textContent === 'shot.png'", timeout=30)
        self.assertEqual(app.text_content("#md-viewer .md-count"), "1 / 2")
        app.key("Escape")
        app.wait_for("!document.getElementById('md-viewer')")
        app.click("[data-doc-anchor=\"page:2\"]")
        app.wait_for("!!document.querySelector('#dc-preview .dc-text .doc-deadlink')", timeout=30)
        # The Markdown file is shown rendered; its links to files lead nowhere.
        self.assertEqual(app.execute("return [...document.querySelectorAll('#dc-preview .doc-deadlink')]"
                                     ".map(a => a.textContent);"), ["the opener", "this"])
        app.screenshot("docs-media-and-md-preview")
        app.key("Escape")
        app.wait_for("document.getElementById('dc-preview').hidden === true")
        app.send_keys("#dc-q", "design")
        app.wait_for("document.querySelectorAll('[data-doc-row]').length === 1")
        app.execute("const q = document.querySelector('#dc-q'); q.value = 'zebra'; q.dispatchEvent(new Event('input', {bubbles: true}));")
        app.wait_for("document.querySelector('.dc-none')?.textContent === 'No page matches.'")
        # The page is remembered when the tab is shown again.
        self.tab("files")
        self.tab("docs")
        app.wait_for("document.querySelector('.dc-article-t')?.textContent === 'Setup'", timeout=30)
        app.screenshot("docs-remembered")

    def docs_runs(self, verb, page=None):
        return len([e for e in self.log("docs") if e["docs"][2:3] == [verb] and (page is None or e["docs"][3] == page)])

    def scenario(self, **extra):
        with open(os.path.join(self.data, "standin-scenario.json"), "w") as f:
            json.dump({"docs_vault": {self.project: {"vault": "team", "pages": pages()}}, **extra}, f)

    def test_c_one_tab_stop_and_pages_read_again(self):
        app = self.app
        self.open_project()
        self.tab("docs")
        app.wait_for("!!document.getElementById('dc-q')")
        app.execute("const q = document.getElementById('dc-q'); q.value = ''; q.dispatchEvent(new Event('input', {bubbles: true}));")
        app.wait_for("document.querySelectorAll('[data-doc-row]').length === 3", timeout=60)
        app.click("[data-doc-row=\"setup\"]")
        app.wait_for("document.querySelector('.dc-article-t')?.textContent === 'Setup'", timeout=30)
        stops = "[...document.querySelectorAll('[data-doc-row]')].filter(r => r.tabIndex === 0).map(r => r.dataset.docRow)"
        # Down from the search box: the focused first row is the one tab stop;
        # once the focus leaves the rows, the current page's row is again.
        app.execute("document.getElementById('dc-q').focus();")
        app.key("Down")
        app.wait_for("document.activeElement?.dataset.docRow === 'overview'")
        self.assertEqual(app.execute(f"return {stops};"), ["overview"])
        app.execute("document.getElementById('dc-q').focus();")
        self.assertEqual(app.execute(f"return {stops};"), ["setup"])

        # Once its answers are older than 30 s, showing the tab again and
        # "Reload from Ondrel" (which drops the list) each read the page
        # again, beside the list rather than after it.
        self.scenario(docs_delay_ms=3000)
        for again in (lambda: (self.tab("files"), self.tab("docs")), lambda: app.click("[data-doc-act=\"refresh\"]")):
            time.sleep(31)
            lists, shows = self.docs_runs("list"), self.docs_runs("show", "setup")
            again()
            deadline = time.time() + 2
            while time.time() < deadline and (self.docs_runs("list") == lists or self.docs_runs("show", "setup") == shows):
                time.sleep(0.1)
            self.assertEqual((self.docs_runs("list"), self.docs_runs("show", "setup")), (lists + 1, shows + 1))
            app.wait_for("document.querySelector('.dc-article-t')?.textContent === 'Setup'", timeout=30)
        self.scenario()

    def test_d_a_picked_page_opens_at_its_top(self):
        app = self.app
        # Two long pages; the first ends with a link to the second.
        long_page = lambda pid, title, last: {"id": pid, "title": title, "status": "canonical", "sections": [
            {"heading": f"Step {i}", "text": "Some words about this step.\n\n" * 4 + (last if i == 59 else "")}
            for i in range(60)]}
        with open(os.path.join(self.data, "standin-scenario.json"), "w") as f:
            json.dump({"docs_vault": {self.project: {"vault": "team", "pages": pages() + [
                long_page("alpha", "Alpha", "Then read [[beta]]."), long_page("beta", "Beta", "")]}}}, f)
        self.open_project()
        self.tab("docs")
        app.wait_for("!!document.querySelector('[data-doc-act=\"refresh\"]')", timeout=60)
        app.click("[data-doc-act=\"refresh\"]")
        app.wait_for("!!document.querySelector('[data-doc-row=\"alpha\"]')", timeout=60)
        # Whether the page's title shows in the project view, which scrolls.
        title_shows = ("(() => { const t = document.querySelector('.dc-article-t'), v = document.getElementById('view-project');"
                       " const r = t.getBoundingClientRect(), w = v.getBoundingClientRect();"
                       " return r.top >= w.top - 1 && r.bottom <= w.bottom; })()")
        app.execute("document.querySelector('[data-doc-row=\"alpha\"]').click();")
        app.wait_for("document.querySelector('.dc-article-t')?.textContent === 'Alpha'", timeout=30)
        for name, pick, title in (
            ("page link", "document.querySelector('.doc-link[data-doc-page=\"beta\"]').click();", "Beta"),
            ("row", "document.querySelector('[data-doc-row=\"alpha\"]').click();", "Alpha"),
        ):
            with self.subTest(name):
                app.execute("const v = document.getElementById('view-project'); v.scrollTop = v.scrollHeight;")
                self.assertFalse(app.execute(f"return {title_shows};"))
                app.execute(pick)
                app.wait_for(f"document.querySelector('.dc-article-t')?.textContent === '{title}'", timeout=30)
                app.wait_for(title_shows, timeout=5)
        app.screenshot("docs-long-page-top")
        self.scenario()

    def test_b_search_view(self):
        app = self.app
        self.open_project()
        self.tab("files")
        app.execute("document.activeElement?.blur?.();")
        # Meta+Shift+F on every platform (Ctrl+Shift+F is the terminal's
        # find), handed to the page as the key event it is.
        app.execute("document.body.dispatchEvent(new KeyboardEvent('keydown',"
                    " {key: 'F', code: 'KeyF', metaKey: true, shiftKey: true, bubbles: true, cancelable: true}));")
        app.wait_for("document.activeElement?.id === 'sr-q'", timeout=30)
        app.send_keys("#sr-q", "open(")
        app.key("Return")
        app.wait_for("document.querySelectorAll('.sr-hit').length === 2", timeout=60)
        self.assertIn("2 results in 2 files", app.text_content(".sr-summary"))
        self.assertEqual(app.execute("return document.querySelector('.sr-hit.is-sel .sr-l.is-match mark')?.textContent;"), "open(")
        lines = app.execute("return [...document.querySelectorAll('.sr-hit')].find(h => h.textContent.includes('connect'))"
                            "?.querySelectorAll('.sr-l').length;")
        self.assertEqual(lines, 5)  # two lines either side of the hit
        calls = len(self.log("search_tool"))
        # A toggle runs the search again, case-sensitive now.
        app.click("[data-sr-toggle=\"case\"]")
        deadline = time.time() + 30
        while len(self.log("search_tool")) == calls:
            self.assertLess(time.time(), deadline, "the toggle did not search again")
            time.sleep(0.2)
        self.assertEqual(self.log("search_tool")[-1]["search_tool"]["pattern"], "open\\(")
        app.wait_for("document.querySelector('.sr-summary')?.textContent.includes('results')", timeout=60)
        app.screenshot("search-results")
        # Alt+digit in the results area chooses the mode, not a session's priority.
        app.execute("document.querySelector('#sr-results').focus();")
        for key, mode in (("alt+2", "symbol"), ("alt+1", "text")):
            app.key(key)
            app.wait_for(f"document.querySelector('[data-sr-mode=\"{mode}\"]')?.getAttribute('aria-checked') === 'true'",
                         timeout=30)
        app.wait_for("document.querySelectorAll('.sr-hit').length > 0", timeout=60)
        # Enter opens the selected hit in the editor.
        app.execute("document.querySelector('#sr-q').focus();")
        app.key("Return")
        app.wait_for("!!document.querySelector('.code-tab.is-on')", timeout=60)
        self.assertIn(app.execute("return document.querySelector('.code-tab.is-on').textContent;")[:6], ("app.ts", "conn.r"))


if __name__ == "__main__":
    unittest.main()
