"""The media of a session end to end: facts and tokens from the core, the
"cloudmedia" scheme loading a picture into the page (and refusing it once
the file is gone or too large), excerpts for file cards, and files handed
to the desktop through recorded stand-ins of xdg-open and the file manager's
D-Bus call, with scripts only ever revealed."""
import base64
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from base import _Display
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")

RECORDER = """#!/bin/sh
printf '%s\\n' "$(basename "$0") $*" >> "$HOME/opened.txt"
"""


def png(width, height, level=-1):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, level)) + chunk(b"IEND", b""))


def blank_pdf(pages, width, height):
    """A PDF of blank pages, each `width` by `height` points."""
    out, offsets = b"%PDF-1.4\n", []
    kids = " ".join(f"{3 + i} 0 R" for i in range(pages))
    bodies = ["<< /Type /Catalog /Pages 2 0 R >>", f"<< /Type /Pages /Kids [{kids}] /Count {pages} >>"]
    bodies += [f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {width} {height}] >>"] * pages
    for n, body in enumerate(bodies, 1):
        offsets.append(len(out))
        out += f"{n} 0 obj {body} endobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(bodies) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
    out += f"trailer << /Size {len(bodies) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


def write_program(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


@unittest.skipUnless(os.path.exists(STANDIN), "the companion stand-in is missing")
class MediaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-media-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.home = os.path.join(cls.tmp, "home")
        cls.bin = os.path.join(cls.home, "bin")
        os.makedirs(cls.bin)
        for name in ("xdg-open", "dbus-send"):
            write_program(cls.bin, name, RECORDER)
        os.symlink(STANDIN, os.path.join(cls.bin, "ondrel"))
        for name in (".bash_profile", ".profile", ".bashrc"):
            with open(os.path.join(cls.home, name), "w") as f:
                f.write('export PATH="$HOME/bin:$PATH"\n')
        data = os.path.join(cls.home, ".ondrel")
        os.makedirs(data)
        with open(os.path.join(data, "standin-scenario.json"), "w") as f:
            json.dump({"code_tools": {"refuse": {"masked.png": "[I/O BOUNDARY] outside the policy"}}}, f)
        cls.folder = os.path.join(cls.home, "media-project")
        os.makedirs(cls.folder)
        with open(os.path.join(cls.folder, "chart.png"), "wb") as f:
            f.write(png(40, 30))
        shutil.copy(os.path.join(cls.folder, "chart.png"), os.path.join(cls.folder, "masked.png"))
        with open(os.path.join(cls.folder, "notes.md"), "w") as f:
            f.write("".join(f"line {n}\n" for n in range(1, 13)))
        with open(os.path.join(cls.folder, "doc.pdf"), "wb") as f:
            f.write(blank_pdf(3, 300, 400))
        # A HEIC photo, made by libheif's encoder from a PNG.
        with open(os.path.join(cls.tmp, "photo.png"), "wb") as f:
            f.write(png(120, 80))
        subprocess.run(["heif-enc", "-q", "50", "-o", os.path.join(cls.folder, "photo.heic"),
                        os.path.join(cls.tmp, "photo.png")], check=True, capture_output=True)
        write_program(cls.folder, "build", "#!/bin/sh\necho built\n")
        cls.app = harness.App(_Display(), home=cls.home,
                              env={"SHELL": "/bin/bash", "PATH": cls.bin + ":" + os.environ.get("PATH", "")})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def ok(self, cmd, args):
        answer = self.app.invoke(cmd, args)
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def args(self, path, **more):
        return {"cwd": self.folder, "session": None, "path": path, "host": None, **more}

    def load(self, url):
        """Loads the address as the page's picture: its natural width, or -1."""
        return self.app.execute_async(
            "const done = arguments[arguments.length - 1]; const img = new Image();"
            "img.onload = () => done(img.naturalWidth); img.onerror = () => done(-1); img.src = arguments[0];",
            url)

    def opened(self, count, timeout=10):
        path = os.path.join(self.home, "opened.txt")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = open(path).read().splitlines() if os.path.exists(path) else []
            if len(lines) >= count:
                return lines
            time.sleep(0.1)
        self.fail(f"only {lines} were opened")

    def test_a_picture_loads_through_the_scheme_until_the_file_changes(self):
        info = self.ok("media_info", self.args("chart.png"))
        self.assertEqual(len(info["token"]), 32, info)
        url = f"cloudmedia://localhost/{info['token']}?v={info['v']}"
        self.assertEqual(self.load(url), 40)
        self.assertEqual(self.load(url + "&thumb=320"), 40)
        self.assertEqual(self.ok("media_info", self.args("chart.png"))["token"], info["token"])

        # A picture of several megabytes arrives whole.
        with open(os.path.join(self.folder, "big.png"), "wb") as f:
            f.write(png(1500, 1000, level=0))
        big = self.ok("media_info", self.args("big.png"))
        self.assertGreater(big["size"], 4_000_000)
        self.assertEqual(self.load(f"cloudmedia://localhost/{big['token']}?v={big['v']}"), 1500)

        masked = self.ok("media_info", self.args("masked.png"))
        self.assertEqual((masked["hidden"], masked["token"]), ("Ondrel does not show this file.", ""))

        copy = os.path.join(self.folder, "gone.png")
        shutil.copy(os.path.join(self.folder, "chart.png"), copy)
        gone = self.ok("media_info", self.args("gone.png"))
        os.remove(copy)
        self.assertEqual(self.load(f"cloudmedia://localhost/{gone['token']}?v={gone['v']}"), -1)
        self.assertEqual(self.ok("media_info", self.args("gone.png"))["missing"], True)

    def test_a_pdf_and_a_heic_photo_show_as_pictures(self):
        pdf = self.ok("media_info", self.args("doc.pdf"))
        self.assertEqual((pdf["pages"], pdf["aspect"], pdf["note"]), (3, 0.75, None), pdf)
        url = f"cloudmedia://localhost/{pdf['token']}?v={pdf['v']}"
        self.assertEqual(self.load(url + "&page=2&w=240"), 240)
        self.assertEqual(self.load(url + "&page=9"), -1)  # past the last page

        heic = self.ok("media_info", self.args("photo.heic"))
        url = f"cloudmedia://localhost/{heic['token']}?v={heic['v']}"
        self.assertEqual(self.load(url), 120)  # the web view cannot draw HEIC: this is the JPEG
        self.assertEqual(self.load(url + "&thumb=64"), 64)

    def test_excerpts_and_opening_files(self):
        x = self.ok("media_excerpt", self.args("notes.md"))
        self.assertEqual((x["kind"], x["truncated"]), ("text", False))
        self.assertEqual(len(x["text"].split("\n")), 12)

        self.ok("media_open", self.args("notes.md", reveal=False))
        self.ok("media_open", self.args("chart.png", reveal=True))
        self.ok("media_open", self.args("build", reveal=False))
        lines = self.opened(3)
        self.assertIn(f"xdg-open {os.path.join(self.folder, 'notes.md')}", lines)
        shown = [l for l in lines if l.startswith("dbus-send")]
        self.assertEqual(len(shown), 2, lines)
        self.assertTrue(any("chart.png" in l for l in shown), lines)
        self.assertTrue(any(l.endswith("/build string:") or "/build " in l for l in shown), lines)
        self.assertFalse(any(l.startswith("xdg-open") and "build" in l for l in lines), lines)

        outside = self.app.invoke("media_open", self.args("/etc/hostname", reveal=False))
        self.assertIn("Only files in the session's folder", outside.get("err", ""))
        with open(os.path.join(self.folder, ".env"), "w") as f:
            f.write("KEY=1\n")
        self.assertIn("Secret files stay out of view.", self.app.invoke("media_open", self.args(".env", reveal=False)).get("err", ""))


PANE = "document.getElementById('conv-pane')"
VIEWER = "document.getElementById('md-viewer')"
SKETCH_TILE = f"{PANE}.querySelector(\".md-tile[data-md-path$='/sketch.svg']\")"
SKETCH = '<svg xmlns="http://www.w3.org/2000/svg" width="50" height="20"><rect width="50" height="20" fill="#36c"/></svg>\n'


@unittest.skipUnless(rig.claude_binary() and os.path.exists(STANDIN), "Claude Code or the companion stand-in is missing")
class ClaudeMediaTest(unittest.TestCase):
    """A Claude Code session that makes chart.png with a command and writes
    notes.md, doc.pdf, wide.txt and sketch.svg: tiles and file cards under
    its turns, a PDF's pages following the viewer's width, the
    viewer in the session's pane with its keys, zoom and "More" menu, the
    file chip of the drawing opening it, and the viewer's buttons reaching
    the recorded openers."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-media-claude-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.folder = os.path.join(cls.tmp, "home", "chart-project")
        picture = base64.b64encode(png(64, 48)).decode()
        notes = "".join(f"note {n}\n" for n in range(1, 13))
        script = [
            {"tool_use": {"name": "Bash", "input": {
                "command": f"python3 -c \"import base64;open('chart.png','wb').write(base64.b64decode('{picture}'))\""
                           " && echo Saved to $PWD/chart.png", "description": "Draw the chart"}}},
            {"tool_use": {"name": "Write", "input": {"file_path": os.path.join(cls.folder, "notes.md"), "content": notes}}},
            {"tool_use": {"name": "Write", "input": {"file_path": os.path.join(cls.folder, "doc.pdf"),
                                                    "content": blank_pdf(3, 300, 400).decode()}}},
            # Ten lines of 6,000 bytes: the excerpt keeps the first five.
            {"tool_use": {"name": "Write", "input": {"file_path": os.path.join(cls.folder, "wide.txt"),
                                                    "content": ("x" * 5999 + "\n") * 10}}},
            {"tool_use": {"name": "Write", "input": {"file_path": os.path.join(cls.folder, "sketch.svg"), "content": SKETCH}}},
            {"text": "Chart and notes are ready."},
        ]
        cls.model = rig.start_model(script, cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        cls.bin = os.path.join(cls.tmp, "bin")
        os.makedirs(cls.bin)
        for name in ("xdg-open", "dbus-send"):
            write_program(cls.bin, name, RECORDER)
        os.symlink(STANDIN, os.path.join(cls.bin, "ondrel"))
        os.makedirs(os.path.join(cls.folder, ".claude"))
        subprocess.run(["git", "init", "-q"], cwd=cls.folder, check=True)
        with open(os.path.join(cls.folder, ".claude", "settings.local.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash", "Write"]}}, f)
        cls.home.trust(cls.folder)
        cls.app = harness.App(_Display(), home=cls.home.path,
                              env={"SHELL": "/bin/bash", "PATH": cls.bin + ":" + os.environ.get("PATH", "")})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def wait(self, expr, timeout=60, shot="media-claude-failed"):
        try:
            self.app.wait_for(expr, timeout=timeout)
        except Exception:
            self.app.screenshot(shot)
            raise

    def opened(self, count, timeout=10):
        path = os.path.join(self.home.path, "opened.txt")
        deadline = time.monotonic() + timeout
        lines = []
        while time.monotonic() < deadline:
            lines = open(path).read().splitlines() if os.path.exists(path) else []
            if len(lines) >= count:
                return lines
            time.sleep(0.1)
        self.fail(f"only {lines} were opened")

    def test_tiles_cards_and_the_viewer(self):
        self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.app.execute("document.getElementById('compose-folder').value = arguments[0];"
                         "document.getElementById('compose-goal').value = arguments[1];", self.folder, "Chart it.")
        self.app.click("#compose-agent [data-id='claude']")
        self.app.click("#compose-start")
        self.app.wait_for("!document.getElementById('view-session').hidden")

        self.wait(f"!!{PANE}?.querySelector('.md-tile.is-ok img')", timeout=150)
        tile = self.app.execute(f"return {PANE}.querySelector('.md-tile').dataset.mdPath;")
        self.assertEqual(tile, os.path.join(self.folder, "chart.png"))
        self.assertTrue(self.app.execute(f"return {PANE}.querySelector('.md-tile img').src.startsWith('cloudmedia://localhost/');"))
        self.wait(f"{PANE}.querySelector('.md-card .md-card-more')?.textContent === 'Show all 12 lines'")
        self.assertEqual(self.app.execute(f"return {PANE}.querySelector('.md-card-t').textContent.split('\\n').length;"), 8)
        # The pane may still be laying the card out: clicked from script.
        self.app.execute("document.querySelector('#conv-pane .md-card-more').click();")
        self.wait(f"{PANE}.querySelector('.md-card-t').textContent.split('\\n').length === 12")
        self.app.screenshot("media-tiles-and-cards")

        # The conversation may draw its cards again as the turn's events
        # land, which loses a click between press and release: from script.
        self.app.execute("document.querySelector('#conv-pane .md-card-reveal').click();")
        self.assertTrue(any("notes.md" in l and l.startswith("dbus-send") for l in self.opened(1)))

        # The viewer: zoom steps and keys.
        # The tile may sit under the growing conversation's edge: a click in
        # the page rather than a pointer click at its place.
        self.wait(f"!!{PANE}.querySelector(\".md-tile[data-md-path$='/sketch.svg']\")")
        self.app.execute(f"const t = {PANE}.querySelector('.md-tile'); t.scrollIntoView(); t.click();")
        self.wait("!!document.querySelector('#md-viewer .md-stage img.md-pic')?.naturalWidth")
        # It fills the session's pane, beside the terminal, and is no modal.
        self.assertEqual(self.app.execute(
            f"const v = {VIEWER}; return [v.parentElement.contains({PANE}), v.getAttribute('aria-modal'),"
            " v.querySelector('.md-title b').textContent, v.querySelector('.md-count')?.textContent];"),
            [True, None, "chart.png", "1 / 3"])
        fit = "document.querySelector('#md-viewer [data-md=fit]').textContent"
        self.assertEqual(self.app.execute(f"return {fit};"), "Fit")
        self.app.execute("document.querySelector('#md-viewer [data-md=fit]').focus();")
        self.app.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: '+', bubbles: true}));")
        self.assertRegex(self.app.execute(f"return {fit};"), r"^\d+%$")
        self.app.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: '0', bubbles: true}));")
        self.assertEqual(self.app.execute(f"return {fit};"), "Fit")
        self.app.click("#md-viewer [data-md=open]")
        lines = self.opened(2)
        self.assertIn(f"xdg-open {os.path.join(self.folder, 'chart.png')}", lines)
        self.app.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        self.wait("!document.getElementById('md-viewer')")

        self.a_cut_excerpt_says_so()
        self.pdf_pages_follow_the_viewers_width()
        self.narrow_viewer_folds_its_buttons_into_more()
        self.a_hidden_conversation_then_a_modal_viewer()
        self.a_chat_session_shown_closes_the_viewer()

    def a_cut_excerpt_says_so(self):
        # All five lines of the cut excerpt show at once, and so does the note.
        card = f"{PANE}.querySelector(\".md-card[data-md-path$='/wide.txt']\")"
        self.wait(f"!!{card}")
        self.app.execute(f"{card}.scrollIntoView();")
        self.wait(f"{card}.querySelector('.md-card-more')?.textContent === 'Show all 5+ lines'")
        self.assertEqual(self.app.execute(
            f"const c = {card}; return [c.querySelector('.md-card-t').textContent.split('\\n').length,"
            " c.querySelector('.md-card-note')?.textContent];"),
            [5, "The first 5 lines. Open shows the whole file."])

    def pdf_pages_follow_the_viewers_width(self):
        # A narrower viewer (the window keeps its size) resizes the pages at
        # once but asks for nothing new, nor does the width it had before; a
        # zoom past the width asked for asks again, and the newer image takes
        # the place of the older one.
        tile = f"{PANE}.querySelector(\".md-tile[data-md-path$='/doc.pdf']\")"
        self.wait(f"!!{tile}")
        self.app.execute(f"const t = {tile}; t.scrollIntoView(); t.click();")
        self.wait(f"{VIEWER}?.querySelector('.md-title b')?.textContent === 'doc.pdf'")
        page = "document.querySelector('#md-viewer .md-page')"
        self.wait(f"{page}?.classList.contains('is-shown')", timeout=30)

        def shown(zoom):
            return ("Math.max(160, Math.round(Math.min("
                    f"document.querySelector('#md-viewer .md-stage').clientWidth - 48, 980) * {zoom}))")

        def asked(zoom):
            return f"Math.min(2400, Math.max(200, Math.ceil({shown(zoom)} * (window.devicePixelRatio || 1) / 200) * 200))"

        widths = f"[...{page}.querySelectorAll('img')].map(i => Number(/[?&]w=(\\d+)/.exec(i.src)[1]))"
        before = self.app.execute(f"return [{page}.style.width, {shown(1)} + 'px', {widths}, [{asked(1)}]];")
        self.assertEqual(before[0], before[1])
        self.assertEqual(before[2], before[3])
        self.app.execute(f"const v = {VIEWER}; v.style.right = 'auto'; v.style.width = '420px';")
        self.wait(f"{page}.style.width === {shown(1)} + 'px' && {page}.style.width !== '{before[0]}'")
        self.app.screenshot("media-viewer-pdf-narrowed")
        for width in ("420px", ""):
            self.app.execute(f"const v = {VIEWER}; v.style.right = '{width and 'auto'}'; v.style.width = '{width}';")
            self.wait(f"{page}.style.width === {shown(1)} + 'px'")
            time.sleep(0.8)  # past the 280 ms settling and the 140 ms in view
            self.assertEqual(self.app.execute(f"return {widths};"), before[2], width)
        self.app.click("#md-viewer [data-md=in]")
        self.wait(f"{page}.style.width === {shown(1.25)} + 'px'")
        self.wait(f"JSON.stringify({widths}) === JSON.stringify([{asked(1.25)}]) && {page}.classList.contains('is-shown')",
                  timeout=30)
        self.app.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        self.wait("!document.getElementById('md-viewer')")

    def narrow_viewer_folds_its_buttons_into_more(self):
        # The drawing's entry among the conversation's files opens the
        # preview, not the viewer; its tile opens the viewer.
        chip = f"#conv-pane .conv-file[data-path='{os.path.join(self.folder, 'sketch.svg')}']"
        self.wait(f"!!document.querySelector(\"{chip}\")")
        self.app.execute(f"const c = document.querySelector(\"{chip}\"); c.scrollIntoView(); c.click();")
        self.wait(f"!!{PANE}.querySelector(\".conv-preview img.conv-img[src^='data:image/svg+xml;base64,']\")", timeout=30)
        self.assertFalse(self.app.execute("return !!document.getElementById('md-viewer');"))
        self.app.click("#conv-pane [data-conv=preview-close]")
        self.wait(f"!{PANE}.querySelector('.conv-preview')")
        self.app.execute(f"const t = {SKETCH_TILE}; t.scrollIntoView(); t.click();")
        self.wait(f"{VIEWER}?.querySelector('.md-title b')?.textContent === 'sketch.svg'")
        self.wait("!!document.querySelector('#md-viewer .md-stage img.md-pic')?.naturalWidth")
        self.assertEqual(self.app.execute(f"return {VIEWER}.querySelector('.md-count').textContent;"), "3 / 3")
        self.assertEqual(self.app.execute(
            f"const v = {VIEWER}; return ['prev', 'next', 'out', 'in'].map(k => v.querySelector(`.md-head [data-md=${{k}}]`).textContent);"),
            ["Previous (\u2190)", "Next (\u2192)", "Zoom out (\u2212)", "Zoom in (+)"])

        self.app.execute(f"const v = {VIEWER}; v.style.right = 'auto'; v.style.width = '420px';")
        self.wait(f"{VIEWER}.classList.contains('is-narrow')")
        shown = "el => !!el && el.getClientRects().length > 0"
        self.assertEqual(self.app.execute(
            f"const shown = {shown}; const v = {VIEWER};"
            " return ['more', 'prev', 'in'].map(k => shown(v.querySelector(`.md-head > * [data-md=${k}], .md-head > [data-md=${k}]`)));"),
            [True, False, False])
        self.app.click("#md-viewer [data-md=more]")
        self.wait("!!document.querySelector('#md-viewer .md-menu')")
        entries = self.app.execute(
            "return [...document.querySelectorAll('#md-viewer .md-menu > *')].map(e =>"
            " e.getAttribute('role') === 'separator' ? '|' : e.querySelector('.md-menu-l').textContent"
            " + ' ' + (e.querySelector('kbd')?.textContent ?? '') + (e.disabled ? ' off' : ''));")
        self.app.screenshot("media-viewer-more-menu")
        self.assertEqual(entries, ["Previous \u2190", "Next \u2192 off", "|", "Zoom out \u2212", "Fit ", "Zoom in +"])
        self.app.click("#md-viewer .md-menu [data-md=in]")
        self.wait("!document.querySelector('#md-viewer .md-menu')")
        self.assertRegex(self.app.execute("return document.querySelector('#md-viewer [data-md=fit]').textContent;"), r"^\d+%$")

        self.app.click("#md-viewer [data-md=more]")
        self.wait("!!document.querySelector('#md-viewer .md-menu')")
        self.app.click("#md-viewer .md-menu [data-md=prev]")
        self.wait(f"{VIEWER}.querySelector('.md-title b').textContent === 'doc.pdf'")
        # Escape closes the viewer, also while its menu is open. The head is
        # drawn again once the PDF's facts are read, which takes an open menu
        # with it: the menu is opened after that.
        self.wait(f"/^Page 1 of \\d+/.test({VIEWER}.querySelector('.md-meta')?.textContent ?? '')")
        self.app.click_until("#md-viewer [data-md=more]", "document.activeElement?.closest('.md-menu') !== null")
        self.app.key("Escape")
        self.wait("!document.getElementById('md-viewer')")

    def a_hidden_conversation_then_a_modal_viewer(self):
        # With the conversation hidden the session is still the one shown: a
        # file opens in its pane, with the session's list.
        self.app.execute(f"const t = {SKETCH_TILE}; {PANE}.style.display = 'none'; t.click();")
        try:
            self.wait(f"!!{VIEWER}?.querySelector('.md-count')?.textContent.includes(' / ')")
            self.assertEqual(self.app.execute(
                f"const v = {VIEWER}; return [v.parentElement === {PANE}.parentElement, v.getAttribute('aria-modal')];"),
                [True, None])
            self.app.key("Escape")
            self.wait("!document.getElementById('md-viewer')")
        finally:
            self.app.execute(f"{PANE}.style.display = '';")
        # With the session's pane out of view, a file opens as a dialog over
        # the whole window, and Tab and Shift+Tab stay inside it.
        self.app.execute(f"const t = {SKETCH_TILE}; {PANE}.parentElement.style.display = 'none'; t.click();")
        try:
            self.wait(f"{VIEWER}?.getAttribute('aria-modal') === 'true' && {VIEWER}.parentElement === document.body")
            self.wait("!!document.querySelector('#md-viewer [data-md=open]')")
            inside = "document.getElementById('md-viewer').contains(document.activeElement)"
            seen = set()
            for keys in ["Tab"] * 9 + ["shift+Tab"] * 3:
                # Read once the key has moved the focus: right after the
                # press it is still where it was, inside or not.
                self.app.execute("window.__tabFrom = document.activeElement;")
                self.app.key(keys)
                self.wait("document.activeElement !== window.__tabFrom")
                self.assertTrue(self.app.execute(f"return {inside};"), keys)
                seen.add(self.app.execute("return document.activeElement.dataset.md ?? document.activeElement.className;"))
            self.assertTrue({"back", "open", "reveal"} <= seen, seen)
            self.app.key("Escape")
            self.wait("!document.getElementById('md-viewer')")
        finally:
            self.app.execute(f"{PANE}.parentElement.style.display = '';")

    def a_chat_session_shown_closes_the_viewer(self):
        # A chat session shows no terminal: picking it still closes a viewer
        # that fills the terminal session's pane.
        from test_stream import start_from_composer
        rows = "[...document.querySelectorAll('#side-sessions [data-session]')].map(r => r.dataset.session)"
        first = self.app.execute(f"return {rows};")
        self.assertEqual(len(first), 1, first)
        start_from_composer(self.app, self.folder, "Say hello.")
        self.wait(f"{rows}.length === 2")
        chat = [s for s in self.app.execute(f"return {rows};") if s != first[0]][0]
        self.app.click_until(f"#side-sessions [data-session='{first[0]}']",
                             f"!!{PANE}?.querySelector('.md-tile') && {PANE}.getClientRects().length > 0")
        self.app.execute(f"const t = {PANE}.querySelector('.md-tile'); t.scrollIntoView(); t.click();")
        self.wait(f"{VIEWER}?.parentElement?.contains({PANE}) === true")
        self.app.click(f"#side-sessions [data-session='{chat}']")
        self.wait("!document.getElementById('agent-pane').hidden && !document.getElementById('md-viewer')")
        self.app.click_until(f"#side-sessions [data-session='{first[0]}']", f"{PANE}.getClientRects().length > 0")
        self.assertFalse(self.app.execute("return !!document.getElementById('md-viewer');"))


if __name__ == "__main__":
    unittest.main()
