"""The project's Files tab: opening a path at a position, typing and saving
through the stand-in companion tool, line breaks kept, the open-file limit,
outside changes and closing with unsaved edits."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from base import _Display

def running(pid):
    """Whether the process runs (an ended one waiting for its parent does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class Editor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-editor-")
        cls.home = os.path.join(cls.root, "home")
        os.makedirs(cls.home)
        profile = f"export PATH='{STANDIN_DIR}':\"$PATH\"\n"
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(cls.home, name), "w") as f:
                f.write(profile)
        cls.project = os.path.join(cls.home, "work", "proj")
        os.makedirs(os.path.join(cls.project, "src"))
        lines = [f"const line{n} = {n};\n" for n in range(1, 31)]
        cls.write("src/a.ts", "".join(lines))
        cls.write("crlf.txt", "first\r\nlone\nlast\r\n")
        for n in range(1, 14):
            cls.write(f"f{n:02}.txt", f"file {n}\n")
        cls.write("watched.txt", "before\n")
        cls.write("mine.txt", "mine\n")
        cls.write("quit.txt", "quit\n")
        # A picture, and a PDF whose bytes read as text.
        with open(os.path.join(cls.project, "dot.png"), "wb") as f:
            f.write(bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                                  "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082"))
        cls.write("plain.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n")
        subprocess.run(["git", "init", "-q", cls.project], check=True)
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "proj"}]}, f)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash", "ONDREL_DATA_DIR": os.path.join(cls.root, "ondrel")},
                              home=cls.home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def write(cls, rel, text):
        with open(os.path.join(cls.project, rel), "w", newline="") as f:
            f.write(text)

    def read(self, rel):
        with open(os.path.join(self.project, rel), "rb") as f:
            return f.read()

    def open_path(self, path):
        self.app.open_project_file(path)

    def type_keys(self, *keys):
        """Types into the focused editor through the X server, key by key."""
        for k in keys:
            self.app.key(k)

    def status(self):
        return self.app.text_content(".code-status")

    def wait_status(self, text, timeout=30):
        self.app.wait_for(f"document.querySelector('.code-status')?.textContent.includes({json.dumps(text)})", timeout)

    def test_0_media_in_the_files_tree_open_in_the_viewer(self):
        app = self.app
        # The palette writes the project's folder from "~", as the sidebar does.
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", "proj")
        app.wait_for("[...document.querySelectorAll('#pal-list .ui-palette-n')].some(n => n.textContent === '~/work/proj')")
        app.key("Escape")
        app.wait_for("!document.querySelector('#pal-q')")
        app.execute("document.querySelector('#side-projects [data-project]').click();")
        app.wait_for("!document.getElementById('view-project').hidden")
        app.show_project_tab("files")
        app.wait_for("!!document.querySelector('[data-file=\"dot.png\"]')", timeout=40)
        for name in ("dot.png", "plain.pdf"):
            app.execute(f"document.querySelector('[data-file=\"{name}\"]').click();")
            app.wait_for("!!document.getElementById('md-viewer') && !document.getElementById('md-viewer').hidden")
            self.assertEqual(app.text_content("#md-viewer .md-title .muted"), "~/work/proj")
            app.screenshot(f"editor-media-{name.split('.')[1]}")
            app.key("Escape")
            app.wait_for("!document.getElementById('md-viewer') || document.getElementById('md-viewer').hidden")
        # Neither went into the editor as text.
        self.assertFalse(app.execute("return [...document.querySelectorAll('.code-tab')].some(t => /dot.png|plain.pdf/.test(t.textContent));"))

    def test_1_open_at_position_type_and_save(self):
        self.open_path("src/a.ts:12:5")
        self.wait_status("Ln 12, Col 5")
        self.assertIn("Ondrel", self.status())
        self.type_keys("x")
        self.wait_status("Edited")
        self.app.key("ctrl+s")
        self.wait_status("Saved")
        line12 = self.read("src/a.ts").decode().splitlines()[11]
        self.assertEqual(line12, "consxt line12 = 12;")  # column 5 is before the fifth character
        self.app.screenshot("editor-saved")

    def test_1a_the_editor_takes_the_application_colours(self):
        self.open_path("src/a.ts:3:1")
        self.wait_status("Ln 3, Col 1")
        self.app.wait_for("[...document.querySelectorAll('.code-area .cm-line span')].some(s => s.textContent === 'const')")
        # Each part of the editor against a probe painted with the page's own variable.
        probe = ("const p = document.createElement('div'); document.body.append(p);"
                 "const pick = (css, prop, value) => { p.style[prop] = value;"
                 " const want = getComputedStyle(p)[prop];"
                 " const el = typeof css === 'string' ? document.querySelector(css) : css();"
                 " return [el ? getComputedStyle(el)[prop] : null, want]; };"
                 "const kw = () => [...document.querySelectorAll('.code-area .cm-line span')].find(s => s.textContent === 'const');"
                 "const out = {"
                 " editor: pick('.code-area .cm-editor', 'backgroundColor', 'var(--surface-code)'),"
                 " gutters: pick('.code-area .cm-gutters', 'backgroundColor', 'var(--surface-1)'),"
                 " activeLine: pick('.code-area .cm-activeLine', 'backgroundColor', 'var(--fill-1)'),"
                 " keyword: pick(kw, 'color', 'var(--term-magenta)'),"
                 " text: pick('.code-area .cm-content', 'color', 'var(--text-1)') };"
                 "p.remove(); return out;")
        before = self.app.execute("return document.documentElement.dataset.theme;")
        seen = {}
        try:
            for theme in ("dark", "light"):
                self.app.execute(f"document.documentElement.dataset.theme = '{theme}';")
                seen[theme] = self.app.execute(probe)
                for part, (got, want) in seen[theme].items():
                    self.assertEqual(got, want, f"{theme} {part}")
                if theme == "dark":
                    self.app.screenshot("editor-dark-theme")
        finally:
            self.app.execute("if (arguments[0] == null) delete document.documentElement.dataset.theme;"
                             " else document.documentElement.dataset.theme = arguments[0];", before)
        self.assertNotEqual(seen["dark"]["gutters"], seen["light"]["gutters"])

    def test_2_crlf_lines_keep_their_bytes(self):
        self.open_path("crlf.txt:1:6")
        self.wait_status("CRLF")
        self.type_keys("z", "Return", "a", "d", "d")
        self.wait_status("Edited")
        self.app.key("ctrl+s")
        self.wait_status("Saved")
        self.assertEqual(self.read("crlf.txt"), b"firstz\r\nadd\r\nlone\nlast\r\n")
        # Under a short file the status bar stays at the editor's foot.
        gap = self.app.execute("return document.querySelector('.code-wb').getBoundingClientRect().bottom"
                               " - document.querySelector('.code-status').getBoundingClientRect().bottom;")
        self.assertLess(abs(gap), 3)
        # Ctrl+F opens the editor's find bar, the focus outside the text too
        # (Ctrl+Shift+F is the project's search).
        self.app.execute("document.querySelector('.code-filter').focus();")
        self.app.key("ctrl+f")
        self.app.wait_for("!!document.querySelector('.code-area .cm-search') && !!document.activeElement?.closest('.cm-search')")
        self.app.screenshot("editor-short-file-find")
        self.app.key("Escape")
        self.app.wait_for("!document.querySelector('.code-area .cm-search')")

    def test_3_thirteenth_file_evicts_the_least_recently_used(self):
        for n in range(1, 14):
            self.open_path(f"f{n:02}.txt")
        tabs = self.app.execute("return [...document.querySelectorAll('.code-tab [role=tab]')].map(t => t.textContent);")
        self.assertLessEqual(len(tabs), 12)
        self.assertIn("f13.txt", " ".join(tabs))
        self.assertNotIn("f01.txt", " ".join(tabs))

    def test_4_outside_changes(self):
        self.open_path("watched.txt")
        time.sleep(0.2)
        subprocess.run(["bash", "-c", f"printf 'after\\n' > '{self.project}/watched.txt'"], check=True)
        # A clean buffer follows the file within a few of the 1.5 s checks.
        self.app.wait_for("document.querySelector('.cm-content')?.textContent.includes('after')", timeout=20)
        self.wait_status("Updated from disk")

        self.open_path("mine.txt:1:1")
        self.type_keys("e", "d", "i", "t", "space")
        self.wait_status("Edited")
        # Every key has landed: a late one would undo the close's question.
        self.app.wait_for("document.querySelector('.cm-content')?.textContent.includes('edit mine')", timeout=30)
        # Closing the dirty tab asks first.
        self.app.wait_for("document.querySelector('.code-tab.is-on')?.textContent.includes('mine.txt')")
        self.app.execute("document.querySelector('.code-tab.is-on .code-tab-x').click();")
        self.app.wait_for("document.querySelector('.code-bar')?.textContent.includes('Unsaved changes in mine.txt.')", timeout=30)
        # The bar is drawn again with each redraw of the editor: a click that
        # a redraw takes is made again.
        self.app.click_until("[data-bar='cancel']",
                             "!document.querySelector('.code-bar')?.textContent.includes('Unsaved changes in mine.txt.')",
                             timeout=20)
        subprocess.run(["bash", "-c", f"printf 'theirs\\n' > '{self.project}/mine.txt'"], check=True)
        self.app.wait_for("document.querySelector('.code-bar')?.textContent.includes('Changed outside the editor while you edited it.')", timeout=20)
        self.assertIn("edit mine", self.app.text_content(".cm-content"))
        self.app.screenshot("editor-changed-outside")
        self.app.click_until("[data-bar='keep']",
                             "!document.querySelector('.code-bar')?.textContent.includes('Changed outside the editor')",
                             timeout=20)
        self.wait_status("Saved")
        self.assertEqual(self.read("mine.txt"), b"edit mine\n")

    def test_5_the_files_tree_answers_the_keys(self):
        app = self.app
        app.execute("document.querySelector('#side-projects [data-project]').click();")
        app.show_project_tab("files")
        app.wait_for("!!document.querySelector('.code-tree [data-dir=\"src\"]')", timeout=40)
        # The folder starts folded, with the focus on it.
        focus = ("const sel = '.code-tree [data-dir=\"src\"]'; let d = document.querySelector(sel);"
                 "if (d?.getAttribute('aria-expanded') === 'true') { d.click(); d = document.querySelector(sel); }"
                 "d?.focus();")
        # Right opens the folder, Down goes to its file, Enter opens it.
        app.key_until("Right", "!!document.querySelector('.code-tree [data-file=\"src/a.ts\"]')", before=focus)
        app.key_until("Down", "document.activeElement?.dataset.file === 'src/a.ts'")
        app.key("Return")
        app.wait_for("document.querySelector('.code-tab.is-on')?.textContent.includes('a.ts')", timeout=40)
        # The opened file's text takes the keys, also after a click on its row.
        in_text = "!!document.activeElement?.closest('.code-area .cm-content')"
        app.wait_for(in_text)
        app.pointer_click('.code-tree [data-file="src/a.ts"]')
        app.wait_for(in_text)
        # Left from the file goes back to its folder, Left again folds it.
        app.execute("document.querySelector('.code-tree [data-file=\"src/a.ts\"]').focus();")
        app.key_until("Left", "document.activeElement?.dataset.dir === 'src'")
        app.key_until("Left", "!document.querySelector('.code-tree [data-file=\"src/a.ts\"]')")
        self.assertEqual(app.execute("return document.activeElement?.dataset.dir;"), "src")
        # With a filter the open file's hit is the selected row, the one in the tab order.
        typed = ("const f = document.querySelector('.code-filter'); f.value = arguments[0];"
                 "f.dispatchEvent(new Event('input', {bubbles: true}));")
        app.execute(typed, "a.ts")
        try:
            app.wait_for("(() => { const r = document.querySelector('.code-tree [data-file=\"src/a.ts\"]');"
                         " return r?.getAttribute('aria-selected') === 'true' && r.classList.contains('is-on')"
                         " && r.tabIndex === 0; })()")
        finally:
            app.execute(typed, "")
        app.wait_for("!!document.querySelector('.code-tree [data-dir=\"src\"]')")

    def test_5a_closing_a_tab_puts_the_next_file_under_the_keys(self):
        app = self.app
        self.open_path("f12.txt")
        self.open_path("f13.txt")
        app.pointer_click(".code-tab.is-on .code-tab-x")
        # The buffer now at its place is shown and has the keys, not the
        # strip's button.
        app.wait_for("!document.querySelector('.code-tabs').textContent.includes('f13.txt')"
                     " && !!document.querySelector('.code-tab.is-on')"
                     " && !!document.activeElement?.closest('.code-area .cm-content')", timeout=20)

    def test_6_quitting_with_unsaved_edits_asks_and_enter_saves(self):
        # Last of the module: the application ends here.
        app = self.app
        self.open_path("quit.txt:1:1")
        self.type_keys("x")
        self.wait_status("Edited")
        time.sleep(1)  # the unsaved count reaches the core 250 ms after the edit
        dialog = ("[...document.querySelectorAll('.ui-dialog')].some(d => d.textContent.includes('Unsaved changes')"
                  " && d.textContent.includes('quit.txt'))")
        pid = app.app_pid()
        # The desktop's quit is held for the person's word; Escape says no.
        os.kill(pid, signal.SIGTERM)
        app.wait_for(dialog, timeout=30)
        app.screenshot("editor-unsaved-on-quit")
        app.key("Escape")
        app.wait_for(f"!({dialog})")
        time.sleep(1)
        self.assertTrue(running(pid))
        self.assertEqual(self.read("quit.txt"), b"quit\n")
        # Enter takes the primary choice: save, then quit.
        os.kill(pid, signal.SIGTERM)
        app.wait_for(dialog, timeout=30)
        app.key("Return")
        deadline = time.time() + 30
        while running(pid) and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.read("quit.txt"), b"xquit\n")
        self.assertFalse(running(pid))


if __name__ == "__main__":
    unittest.main()
