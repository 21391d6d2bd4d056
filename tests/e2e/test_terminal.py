import json
import os
import signal
import subprocess
import time
import zlib

from base import AppTestCase, choose_option
import harness

ENTER = "\ue007"
HERE = os.path.dirname(os.path.abspath(__file__))


def tree_rss(pid):
    """The resident memory in bytes of a process and all its descendants."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/status") as f:
                total += next((int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:")), 0)
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except (OSError, ValueError):
            pass
    return total


class ShellCase(AppTestCase):
    """A shell session of the real application, opened and typed into."""

    app_env = {"SHELL": "/bin/bash"}

    def terminal_text(self):
        return self.app.execute(
            "const r = document.querySelector('.shell-term:not([hidden]) .xterm-rows');"
            "return r ? [...r.children].map(l => l.textContent).join('\\n') : '';")

    def type(self, text):
        # A line feed is typed as the Enter key, which the terminal sends as a carriage return.
        self.app.send_keys(".shell-term:not([hidden]) .xterm-helper-textarea", text.replace("\n", ENTER))

    def open_shell(self, folder):
        self.app.wait_for("document.documentElement.dataset.booted === '1'")
        # The view's size is settled once the team stop knows its state:
        # until the cloud answers, its banner stands below the view (and
        # the terminal opened meanwhile loses rows when it goes).
        self.app.wait_for("document.getElementById('team-stop')?.dataset.drawn !== undefined"
                          " && !document.querySelector('#team-stop .ts-banner[data-state=unknown]')", timeout=30)
        self.app.execute("document.getElementById('compose-shell').click();")
        self.app.wait_for("!document.getElementById('view-session').hidden")
        os.makedirs(folder, exist_ok=True)
        self.app.execute("document.getElementById('shell-folder').value = arguments[0];", folder)
        self.app.click("#shell-open")
        self.app.wait_for("document.querySelector('.shell-term:not([hidden]) .xterm-helper-textarea') !== null")


class TerminalTest(ShellCase):
    """A shell session in the real application: open, type, read, end, restart."""

    def test_open_a_shell_type_and_read_back(self):
        folder = os.path.join(self.app.home, "work")
        self.open_shell(folder)

        self.type("echo hel''lo; pwd\n")
        self.app.wait_for(
            "[...document.querySelectorAll('.shell-term:not([hidden]) .xterm-rows > div')]"
            ".some(l => l.textContent.trim() === 'hello')", timeout=20)
        self.assertIn(folder, self.terminal_text())
        # Its program is told the terminal's name.
        self.type("echo na''me=$ONDREL_SESSION_NAME\n")
        self.app.wait_for(
            "[...document.querySelectorAll('.shell-term:not([hidden]) .xterm-rows > div')]"
            ".some(l => l.textContent.trim() === 'name=work')", timeout=20)
        # The emulator's own chunk is there.
        self.assertTrue(self.app.execute(
            "return [...document.querySelectorAll('link')].some(l => l.href.includes('/assets/xterm-'));"))

        # Symbols that terminal programs draw and the usual fonts lack
        # (U+23BF, U+23F8) come from the faces the page carries.
        self.type("printf 'tool \\342\\216\\277 plan \\342\\217\\270\\n'\n")
        self.app.wait_for(
            "[...document.querySelectorAll('.shell-term:not([hidden]) .xterm-rows > div')]"
            ".some(l => l.textContent.trim() === 'tool \u23bf plan \u23f8')", timeout=20)
        self.app.wait_for("[...document.fonts].filter(f => f.family.includes('Ondrel Mono Symbols')"
                          " && f.status === 'loaded').length === 2", timeout=20)

        # The shell ends once; Enter starts it again in the same terminal.
        self.type("exit\n")
        self.app.wait_for(
            "document.querySelector('.shell-term:not([hidden]) .xterm-rows').textContent"
            ".includes('[process ended')", timeout=20)
        self.assertEqual(self.terminal_text().count("[process ended"), 1)
        self.type("\n")
        self.type("echo again''$((40+2)) $ONDREL_SESSION_NAME\n")
        self.app.wait_for(
            "document.querySelector('.shell-term:not([hidden]) .xterm-rows').textContent.includes('again42 work')",
            timeout=20)
        self.app.screenshot("terminal-shell")

    def test_find_bar_split_and_their_palette_entries(self):
        first = os.path.join(self.app.home, "find-one")
        self.open_shell(first)
        self.type("echo needle''-one; echo needle''-two\n")
        self.app.wait_for("document.querySelector('.shell-term:not([hidden]) .xterm-rows').textContent.includes('needle-two')", timeout=20)
        # Ctrl+F stays the terminal's; Ctrl+Shift+F opens the find bar.
        self.app.key("ctrl+shift+f")
        self.app.wait_for("!document.getElementById('term-find').hidden && document.activeElement?.id === 'term-find-q'")
        self.app.send_keys("#term-find-q", "needle")
        # The command line and its output: at least four matches.
        self.app.wait_for("(m => !!m && Number(m[2]) >= 4)(/^(\\d+) of (\\d+)$/.exec(document.getElementById('term-find-n').textContent))", timeout=10)
        # The matches are marked in the terminal.
        self.app.wait_for("document.querySelectorAll('.shell-term:not([hidden]) .xterm-decoration').length >= 3")
        self.app.screenshot("terminal-find-bar")
        self.app.send_keys("#term-find-q", "\ue00c")  # Escape
        self.app.wait_for("document.getElementById('term-find').hidden && !!document.activeElement?.closest('.xterm')")

        second = os.path.join(self.app.home, "find-two")
        self.open_shell(second)
        self.app.execute("document.activeElement?.blur?.();")
        self.app.key("ctrl+k")
        self.app.wait_for("!!document.querySelector('.ui-palette')")
        labels = self.app.execute("return [...document.querySelectorAll('.ui-palette-o .ui-palette-t')].map(e => e.textContent);")
        for want in ("Split", "Find in the terminal", "Next match", "Previous match", "Clear the terminal"):
            self.assertIn(want, labels)
        self.app.key("Escape")
        self.app.wait_for("!document.querySelector('.ui-palette')")
        try:
            # Ctrl+D splits beside the terminal shown before, then goes to the other half.
            self.app.execute("document.activeElement?.blur?.();")
            self.app.key("ctrl+d")
            self.app.wait_for("document.querySelectorAll('.shell-term:not([hidden])[data-half]').length === 2")
            self.assertEqual(self.app.execute("return document.querySelector('.shell-term.has-keys').dataset.half;"), "0")
            self.app.screenshot("terminal-split")
            self.app.execute("document.activeElement?.blur?.();")
            self.app.key("ctrl+d")
            self.app.wait_for("document.querySelector('.shell-term.has-keys')?.dataset.half === '1'")
            self.assertIn("needle-two", self.app.execute("return document.querySelector('.shell-term.has-keys .xterm-rows').textContent;"))
        finally:
            self.app.execute("document.activeElement?.blur?.();")
            self.app.key("ctrl+shift+d")
            self.app.wait_for("document.querySelectorAll('.shell-term:not([hidden])').length === 1"
                              " && !document.querySelector('.shell-term[data-half]')")

    def test_an_open_terminal_takes_the_appearance_font_at_once(self):
        self.open_shell(os.path.join(self.app.home, "look"))
        sid = self.app.execute("return document.querySelector('.shell-term:not([hidden])').dataset.id;")
        rows = f"getComputedStyle(document.querySelector('.shell-term[data-id=\"{sid}\"] .xterm-rows'))"
        # 13 pt at first, in the page's text scale (another test may have set one).
        before = float(self.app.execute(f"return parseFloat({rows}.fontSize);"))
        self.assertIn("DejaVu Sans Mono", self.app.execute(f"return {rows}.fontFamily;"))
        self.app.key("ctrl+comma")
        self.app.wait_for("!document.getElementById('view-settings').hidden")
        self.app.show_settings_tab("appearance")
        self.app.click("#set-term-card > summary")
        self.app.wait_for("document.getElementById('set-term-font')?.getBoundingClientRect().height > 0")
        choose_option(self.app, "#set-term-font", "16 pt")
        self.app.wait_for(f"Math.abs(parseFloat({rows}.fontSize) - {before * 16 / 13}) < 0.01")
        # Back to the default for the tests that follow.
        choose_option(self.app, "#set-term-font", "13 pt")
        self.app.wait_for(f"Math.abs(parseFloat({rows}.fontSize) - {before}) < 0.01")
        self.app.key("ctrl+e")
        self.app.wait_for("!document.getElementById('view-overview').hidden")

    def test_missing_folder_starts_in_the_home_folder(self):
        self.app.wait_for("document.documentElement.dataset.booted === '1'")
        self.app.execute("document.getElementById('compose-shell').click();"
                         "document.getElementById('shell-folder').value = '/no/such/folder';")
        self.app.click("#shell-open")
        self.app.wait_for("document.querySelector('.shell-term:not([hidden]) .xterm-helper-textarea') !== null")
        self.type("echo at=$(pwd)\n")
        self.app.wait_for(
            "document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent"
            f".includes({json.dumps('at=' + self.app.home)})", timeout=20)

    def test_a_flooding_program_waits_for_the_view(self):
        """`yes` prints far faster than the view shows: the program waits for
        the view instead of its output piling up in the application or the
        page, the interface keeps answering, and Ctrl-C reaches it."""
        self.open_shell(os.path.join(self.app.home, "flood"))
        sid = self.app.execute("return document.querySelector('.shell-term:not([hidden])').dataset.id;")
        self.type("yes\n")
        self.app.wait_for("[...document.querySelectorAll('.shell-term:not([hidden]) .xterm-rows > div')]"
                          ".filter(l => l.textContent.trim() === 'y').length > 5", timeout=20)
        pid = self.app.app_pid()
        start = tree_rss(pid)
        grown = 0
        for _ in range(8):
            t0 = time.monotonic()
            self.assertIn("ok", self.app.invoke("kept_sessions", {"ids": [sid]}))
            # A generous bound: the point is that the page answers at all.
            self.assertLess(time.monotonic() - t0, 10)
            grown = max(grown, tree_rss(pid) - start)
            # The view itself takes a few hundred MB while it scrolls; output
            # piling up would take that every few seconds, without end.
            self.assertLess(grown, 1 << 30, "memory grew by %d MB" % (grown >> 20))
            time.sleep(1)
        self.assertIn("ok", self.app.invoke("write_pty", {"id": sid, "data": "\x03"}))
        self.type("echo flood''ended\n")
        self.app.wait_for("[...document.querySelectorAll('.shell-term:not([hidden]) .xterm-rows > div')]"
                          ".some(l => l.textContent.trim() === 'floodended')", timeout=30)


# A colourful, escape-heavy stream: colours of the three kinds, styles,
# wide characters, cursor moves and erasing, a scroll region, a saved
# cursor, the line-drawing set and a visit to the alternate screen.
# With "slow" it waits a little after each line.
COLOURFUL = r"""
import random, sys, time
slow = sys.argv[1:] == ["slow"]
r = random.Random(17)
out = sys.stdout
for i in range(1500):
    k = r.randrange(10)
    if k == 0: s = f"\x1b[{30 + r.randrange(8)};{40 + r.randrange(8)}mcolour {i}\x1b[0m\n"
    elif k == 1: s = f"\x1b[38;5;{r.randrange(256)}m\x1b[48;2;{r.randrange(256)};{r.randrange(256)};{r.randrange(256)}m{'x' * r.randrange(150)}\x1b[m\n"
    elif k == 2: s = f"\x1b[1;3;4mbold italic\x1b[22;23;24m plain {i}\n"
    elif k == 3: s = f"wide \u6f22\u5b57\u30c6\u30b9\u30c8 \U0001f389 {i}\n"
    elif k == 4: s = f"\x1b7\x1b[{1 + r.randrange(10)};{1 + r.randrange(60)}H\x1b[K{i}\x1b8line {i}\n"
    elif k == 5: s = f"\x1b[4;12r\x1b[12;1Hregion {i}\n\n\x1b[r\x1b[999;1H\n"
    elif k == 6: s = f"\x1b[?1049h\x1b[Halt {i}\x1b[?1049l\x1b(0lqqk\x1b(B box {i}\n"
    elif k == 7: s = f"\x1b[7;{31 + r.randrange(7)}minverse\x1b[27m {i}\x1b[39m\n"
    else: s = f"plain line {i} {'y' * r.randrange(120)}\n"
    out.write(s)
    if slow:
        out.flush()
        time.sleep(0.002)
out.write("end of the stream\n")
"""

# The rows of a terminal as drawn, without the cursor.
def drawn_rows(sid):
    return (f"[...document.querySelector('.shell-term[data-id={json.dumps(sid)}] .xterm-rows').children]"
            ".map(r => r.innerHTML.replace(/ ?xterm-cursor[\\w-]*/g, ''))")


class TerminalFloodTest(ShellCase):
    """Output far faster than the page could parse and draw it: what the
    view shows once it settles is what a terminal fed the same bytes
    slowly shows, the scrollback holds the kept lines, and typing echoes
    again at once."""

    def current_id(self):
        return self.app.execute("return document.querySelector('.shell-term:not([hidden])').dataset.id;")

    def wait_prompt_after(self, text, timeout):
        self.app.wait_for(
            "(want => { const r = [...document.querySelector('.shell-term:not([hidden]) .xterm-rows').children]"
            ".map(l => l.textContent.trimEnd()); const at = r.lastIndexOf(want);"
            f" return at >= 0 && /[$#]$/.test(r[at + 1] || ''); }})({json.dumps(text)})", timeout=timeout)

    def rows_after_prompt(self, sid, text, timeout, drawn=True):
        """The session's rows (as drawn, or their text) once `text` is
        followed by a prompt, read in the same look: a terminal given the
        parser's whole state empties its rows until its next frame."""
        return self.app.wait_for(
            f"(want => {{ const rows = {drawn_rows(sid)};"
            f" const r = [...document.querySelector('.shell-term[data-id={json.dumps(sid)}] .xterm-rows').children]"
            ".map(l => l.textContent.trimEnd()); const at = r.lastIndexOf(want);"
            f" return at >= 0 && /[$#]$/.test(r[at + 1] || '') ? {'rows' if drawn else 'r'} : null; }})({json.dumps(text)})",
            timeout=timeout)

    def test_a_session_hidden_a_while_comes_back_as_it_was(self):
        """Hidden long enough for its terminal to let go of its lines and
        its parser to keep them compact, a session shown again draws the
        same rows, reaches as far back and echoes what is typed."""
        self.open_shell(os.path.join(self.app.home, "hidden"))
        sid = self.current_id()
        self.type("clear; seq 1 3000; printf '\\033[1;31mred\\033[0;44m on blue\\033[0m end\\n'\n")
        before = self.rows_after_prompt(sid, "red on blue end", 60)
        colours = (f"[...document.querySelectorAll('.shell-term[data-id={json.dumps(sid)}] .xterm-rows span')]"
                   ".filter(e => /red|on blue/.test(e.textContent))"
                   ".map(e => [getComputedStyle(e).color, getComputedStyle(e).backgroundColor])")
        coloured = self.app.execute(f"return {colours};")
        self.assertEqual(len(coloured), 2)
        self.open_shell(os.path.join(self.app.home, "shown"))
        self.assertNotEqual(self.current_id(), sid)
        time.sleep(40)
        self.app.execute("document.querySelector(`#shell-tabs .ui-tab[data-id=\"${arguments[0]}\"]`).click();", sid)
        self.app.wait_for(f"JSON.stringify({drawn_rows(sid)}) === {json.dumps(json.dumps(before, separators=(',', ':'), ensure_ascii=False))}",
                          timeout=30)
        self.app.screenshot("terminal-hidden-and-shown-again")
        # Drawn in the same colours: its style sheets are back.
        self.assertEqual(self.app.execute(f"return {colours};"), coloured)
        self.app.wait_for("(document.querySelector('.shell-term:not([hidden]) .xterm-screen')"
                          ".dispatchEvent(new WheelEvent('wheel', {deltaY: -1e9, bubbles: true, cancelable: true})),"
                          " document.querySelector('.shell-term:not([hidden]) .xterm-rows').firstElementChild"
                          ".textContent.trimEnd() === '1')", timeout=30)
        self.app.execute("document.querySelector('.shell-term:not([hidden]) .xterm-screen')"
                         ".dispatchEvent(new WheelEvent('wheel', {deltaY: 1e9, bubbles: true, cancelable: true}));")
        self.type("echo back''again\n")
        self.wait_prompt_after("backagain", 30)

    def test_a_flood_settles_to_what_a_direct_feed_shows(self):
        folder = os.path.join(self.app.home, "colours")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "gen.py"), "w") as f:
            f.write(COLOURFUL)
        # Slowly: the visible terminal parses every byte itself.
        self.open_shell(folder)
        direct_id = self.current_id()
        self.type("clear; python3 gen.py slow\n")
        direct_rows = self.rows_after_prompt(direct_id, "end of the stream", 120)
        # At full speed, in a second terminal of the same size.
        self.open_shell(folder)
        flood_id = self.current_id()
        self.assertNotEqual(flood_id, direct_id)
        self.type("clear; python3 gen.py\n")
        self.wait_prompt_after("end of the stream", 120)
        self.app.wait_for(f"JSON.stringify({drawn_rows(flood_id)}) === {json.dumps(json.dumps(direct_rows, separators=(',', ':'), ensure_ascii=False))}",
                          timeout=30)
        self.app.screenshot("terminal-after-colourful-flood")

        # 200,000 lines: the screen ends with the last ones, and the
        # scrollback starts where the kept lines start.
        self.type("clear; seq 1 200000\n")
        rows = self.rows_after_prompt(flood_id, "200000", 180, drawn=False)
        at = rows.index("200000")
        self.assertEqual(rows[:at + 1], [str(n) for n in range(200001 - at - 1, 200001)])
        # Scrolled to the top with the wheel (again at each look, until the
        # whole scrollback is there).
        first = str(180002 - len(rows))
        self.app.wait_for("(document.querySelector('.shell-term:not([hidden]) .xterm-screen')"
                          ".dispatchEvent(new WheelEvent('wheel', {deltaY: -1e9, bubbles: true, cancelable: true})),"
                          " document.querySelector('.shell-term:not([hidden]) .xterm-rows').firstElementChild"
                          f".textContent.trimEnd() === {json.dumps(first)})", timeout=30)
        self.app.screenshot("terminal-scrollback-after-seq")

        # Typing echoes again.
        self.type("echo after''flood\n")
        self.wait_prompt_after("afterflood", 30)


# Reads a session's output stream in the page the way the terminal view
# does, keeping the number of bytes, the Adler-32 of the bytes between the
# first two 0x01 bytes, and the last few thousand characters.
STREAM_READER = r"""
window.__readers = window.__readers || {};
window.__startReader = async (id) => {
  const ipc = window.__ondrel_ipc;
  const r = {total: 0, marks: 0, inside: 0, a: 1, b: 0, tail: '', ended: false, paused: false, error: null};
  window.__readers[id] = r;
  await ipc.stream('pty/' + id, 'open');
  const decoder = new TextDecoder();
  (async () => {
    try {
      for (;;) {
        while (r.paused) await new Promise(res => setTimeout(res, 20));
        const {bytes, end} = await ipc.stream('pty/' + id);
        r.total += bytes.length;
        let a = r.a, b = r.b, k = 0;
        for (let i = 0; i < bytes.length; i++) {
          const c = bytes[i];
          if (c === 1) { r.marks++; continue; }
          if (r.marks !== 1) continue;
          a += c; b += a; r.inside++;
          if (++k === 4096) { a %= 65521; b %= 65521; k = 0; }
        }
        r.a = a % 65521; r.b = b % 65521;
        r.tail = (r.tail + decoder.decode(bytes.subarray(Math.max(0, bytes.length - 4096)))).slice(-4096);
        if (end) { r.ended = true; return; }
      }
    } catch (e) { r.error = String(e); }
  })();
};
window.__adler = id => ((window.__readers[id].b << 16) | window.__readers[id].a) >>> 0;
"""


class TerminalStreamTest(AppTestCase):
    """A terminal's output as the page reads it through the shell's stream
    messages: whole and in order, two sessions apart, held for a slow reader
    without holding up other sessions, let go when the reader closes, and
    read by the application's own bridge alone."""

    app_env = {"SHELL": "/bin/bash"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")
        cls.app._req("POST", cls.app._s("/timeouts"), {"script": 600_000})
        cls.app.execute(STREAM_READER)

    def start(self, sid):
        self.app.execute_async("const done = arguments[arguments.length - 1];"
                               "window.__startReader(arguments[0]).then(() => done(true), e => done(String(e)));", sid)
        ok = self.app.invoke("spawn_session", {"id": sid, "kind": "shell", "cwd": self.app.home, "resume": False,
                                               "cols": 120, "rows": 36})
        self.assertIn("ok", ok)
        self.app.wait_for(f"/[#$] $/.test(window.__readers[{sid!r}].tail)", timeout=30)

    def reader(self, sid):
        return self.app.execute("return window.__readers[arguments[0]];", sid)

    def run_marked(self, sid, command):
        # The 0x01 bytes around the output come from printf; the echo of the
        # typed line shows them as text.
        self.assertIn("ok", self.app.invoke("write_pty", {"id": sid, "data": f"printf '\\001'; {command}; printf '\\001'\r"}))

    def test_the_keeper_is_the_keeper_program_beside_the_application(self):
        """The application starts each session's keeper from the small
        keeper program beside its executable, not from itself."""
        self.start("kept")
        metas = [m for m in self.app.kept_sessions() if m.get("id") == "kept"]
        self.assertEqual(len(metas), 1)
        keeper = metas[0]["keeper"]
        self.assertEqual(os.readlink(f"/proc/{keeper}/exe"),
                         os.path.join(os.path.dirname(os.path.realpath(harness.APP)), "ondrel-keeper"))
        with open(f"/proc/{keeper}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1:3], [b"--app", os.path.realpath(harness.APP).encode()])
        self.run_marked("kept", "echo kept-$((6*7))")
        self.app.wait_for("window.__readers.kept.tail.includes('kept-42')", timeout=30)
        self.assertIn("ok", self.app.invoke("kill_pty", {"id": "kept"}))

    def test_ending_a_session_ends_its_shells_background_jobs(self):
        """Ending a session ends every process of its terminal, the shell's
        background jobs too (each in a group of its own); a program started
        under nohup is the person's and runs on."""
        self.start("jobs")
        told = os.path.join(self.app.home, "jobs.pids")
        self.assertIn("ok", self.app.invoke("write_pty", {"id": "jobs", "data":
                      f"sleep 700 & j=$!; nohup sleep 701 >/dev/null 2>&1 & echo $j $! > {told}.part;"
                      f" mv {told}.part {told}\r"}))
        deadline = time.time() + 30
        while not os.path.exists(told) and time.time() < deadline:
            time.sleep(0.1)
        with open(told) as f:
            job, nohup = (int(p) for p in f.read().split())
        keeper = next(m["keeper"] for m in self.app.kept_sessions() if m.get("id") == "jobs")
        try:
            self.assertIn("ok", self.app.invoke("kill_pty", {"id": "jobs"}))
            # The keeper leaves once the session's end is over, within its
            # grace of 3 s.
            deadline = time.time() + 10
            while (harness.alive(job) or harness.alive(keeper)) and time.time() < deadline:
                time.sleep(0.1)
            self.assertFalse(harness.alive(job))
            self.assertFalse(harness.alive(keeper))
            self.assertTrue(harness.alive(nohup))
        finally:
            for pid in (job, nohup):
                if harness.alive(pid):
                    os.kill(pid, signal.SIGKILL)

    def test_100_mb_arrive_complete_and_in_order(self):
        line = (b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" * 2)[:99] + b"\n"
        data = line * 1_000_000
        with open(os.path.join(self.app.home, "big.txt"), "wb") as f:
            f.write(data)
        expected = data.replace(b"\n", b"\r\n")
        self.start("big")
        self.run_marked("big", "cat big.txt")
        self.app.wait_for("window.__readers.big.marks >= 2 || window.__readers.big.error", timeout=300)
        r = self.reader("big")
        self.assertIsNone(r["error"])
        self.assertEqual(r["inside"], len(expected))
        self.assertEqual(self.app.execute("return window.__adler('big');"), zlib.adler32(expected))

    def test_a_slow_reader_holds_its_program_but_not_other_sessions(self):
        self.start("slow")
        self.start("quick")
        self.app.execute("window.__readers.slow.paused = true;")
        self.run_marked("slow", "seq 1 3000000")
        time.sleep(1)
        # While the slow reader takes nothing, typing in the other session
        # echoes and the interface answers (generous bounds: the point is
        # that they are not held up at all).
        for ch in "echo":
            t0 = time.monotonic()
            self.assertIn("ok", self.app.invoke("write_pty", {"id": "quick", "data": ch}))
            self.app.wait_for(f"window.__readers.quick.tail.endsWith({ch!r})", timeout=10)
            self.assertLess(time.monotonic() - t0, 10)
        t0 = time.monotonic()
        self.assertIn("ok", self.app.invoke("kept_sessions", {"ids": ["slow"]}))
        self.assertLess(time.monotonic() - t0, 10)
        self.assertLess(self.reader("slow")["inside"], 3000000 * 8)

        # Once it reads again, nothing is missing.
        self.app.execute("window.__readers.slow.paused = false;")
        self.app.wait_for("window.__readers.slow.marks >= 2 || window.__readers.slow.error", timeout=120)
        expected = "".join(f"{i}\r\n" for i in range(1, 3000001)).encode()
        self.assertEqual(self.reader("slow")["inside"], len(expected))
        self.assertEqual(self.app.execute("return window.__adler('slow');"), zlib.adler32(expected))

    def test_closing_the_reader_lets_the_held_output_go(self):
        self.start("gone")
        self.app.execute("window.__readers.gone.paused = true; window.__goneEvents = 0; window.__goneExits = 0;"
                         "window.__ondrel_ipc.listen('pty-output', p => { if (p.id === 'gone') window.__goneEvents++; });"
                         "window.__ondrel_ipc.listen('pty-exit', p => { if (p.id === 'gone') window.__goneExits++; });")
        self.assertIn("ok", self.app.invoke("write_pty", {"id": "gone", "data": "yes\r"}))
        time.sleep(1)
        self.app.execute_async("const done = arguments[arguments.length - 1];"
                               "window.__ondrel_ipc.stream('pty/gone', 'close').then(() => done(true));")
        # The program no longer waits for the stream: its output goes on (as
        # events, which nobody shows), and ending it is told once.
        self.app.wait_for("window.__goneEvents > 0", timeout=20)
        self.assertIn("ok", self.app.invoke("kill_pty", {"id": "gone"}))
        self.app.wait_for("window.__goneExits === 1", timeout=20)
        time.sleep(0.5)
        self.assertEqual(self.app.execute("return window.__goneExits;"), 1)

    def test_two_sessions_read_at_once_stay_apart_and_in_order(self):
        self.start("left")
        self.start("right")
        self.run_marked("left", "seq 1 400000")
        self.run_marked("right", "seq 500000 900000")
        self.app.wait_for("[window.__readers.left, window.__readers.right]"
                          ".every(r => r.marks >= 2 || r.error)", timeout=120)
        for sid, first, last in (("left", 1, 400000), ("right", 500000, 900000)):
            expected = "".join(f"{i}\r\n" for i in range(first, last + 1)).encode()
            self.assertIsNone(self.reader(sid)["error"])
            self.assertEqual(self.reader(sid)["inside"], len(expected), sid)
            self.assertEqual(self.app.execute("return window.__adler(arguments[0]);", sid), zlib.adler32(expected), sid)

    def test_streams_are_read_only_by_the_applications_bridge(self):
        self.start("secret")
        # The web process module's function is taken by the bridge and gone
        # from the page; a frame inside the page never gets it; the scheme
        # serves no stream.
        got = self.app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const f = document.createElement('iframe');"
            "f.srcdoc = '<p>frame</p>';"
            "f.onload = () => {"
            "  const inFrame = typeof f.contentWindow.__ondrel_stream_send;"
            "  f.remove();"
            "  const ask = (h) => fetch('ondrel://app/_stream/pty/secret', {headers: h, cache: 'no-store'})"
            "    .then(r => r.headers.get('Content-Type') === 'application/octet-stream' ? 'stream' : 'none',"
            "          e => 'none');"
            "  Promise.all([ask({}), ask({'X-Ondrel-Token': '0'.repeat(32)})])"
            "    .then(r => done([typeof window.__ondrel_stream_send, inFrame, ...r]));"
            "};"
            "document.body.appendChild(f);")
        self.assertEqual(got, ["undefined", "undefined", "none", "none"])


class FileDropTest(ShellCase):
    """Files dragged from another window of the desktop onto a terminal."""

    def drag(self, paths, to_css):
        """Drags `paths` from a real drag source window onto the element's
        middle with the pointer (XDND between two programs)."""
        env = dict(self.app.env)
        src_x, src_y = 1450, 900
        source = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drag_source.py"), str(src_x), str(src_y), *paths],
                                  env=env, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 30
            while subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^ondrel-drag-source$"], env=env,
                                 capture_output=True).returncode != 0:
                self.assertLess(time.time(), deadline, "the drag source window did not show")
                time.sleep(0.2)
            # Brought into view first, as a person would scroll to it.
            box = self.app.execute(
                "document.querySelector(arguments[0]).scrollIntoView({block: 'center'});"
                "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                "return [r.left + r.width / 2, r.top + r.height / 2, window.screenX, window.screenY, window.devicePixelRatio];",
                to_css)
            tx = int(box[2] + box[0] * box[4])
            ty = int(box[3] + box[1] * box[4])
            steps = [("mousemove", src_x + 60, src_y + 30), ("mousedown", 1), ("mousemove", src_x + 40, src_y + 20)]
            for i in range(1, 11):
                steps.append(("mousemove", src_x + 40 + (tx - src_x - 40) * i // 10, src_y + 20 + (ty - src_y - 20) * i // 10))
            steps += [("mousemove", tx + 2, ty + 2), ("mouseup", 1)]
            for step in steps:
                subprocess.run(["xdotool", *[str(a) for a in step]], env=env, check=True)
                time.sleep(0.15)
            source.wait(30)
        finally:
            if source.poll() is None:
                source.kill()
                source.wait()

    def test_dropped_files_are_typed_as_shell_words(self):
        folder = os.path.join(self.app.home, "drops")
        self.open_shell(folder)
        plain = os.path.join(folder, "plain.txt")
        odd = os.path.join(folder, "it's here.txt")
        for p in (plain, odd):
            open(p, "w").close()
        self.type("printf '<%s>' ")
        self.drag([plain, odd], ".shell-term:not([hidden]) .xterm-screen")
        self.app.wait_for(
            "document.querySelector('.shell-term:not([hidden]) .xterm-rows').textContent.includes(\"here.txt' \")",
            timeout=20)
        self.type("\n")
        self.app.wait_for(
            f"document.querySelector('.shell-term:not([hidden]) .xterm-rows').textContent.includes({json.dumps(f'<{plain}><{odd}>')})",
            timeout=20)
        self.app.screenshot("terminal-file-drop")

    def test_a_path_in_the_output_opens_in_the_editor(self):
        folder = os.path.join(self.app.home, "linked")
        os.makedirs(os.path.join(folder, "src", "app"), exist_ok=True)
        with open(os.path.join(folder, "src", "app", "main.ts"), "w") as f:
            f.write("export const one = 1;\nexport const two = 2;\n")
        self.open_shell(folder)
        self.type("echo see src/app/ma''in.ts:2 now\n")
        row = ("[...document.querySelectorAll('.shell-term:not([hidden]) .xterm-rows > div')]"
               ".find(l => l.textContent.trim() === 'see src/app/main.ts:2 now')")
        self.app.wait_for(f"!!{row}", timeout=20)
        # The pointer over the path and a click on it, as a person makes them.
        self.app.execute(
            f"const row = {row}; const walk = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);"
            "let node; while ((node = walk.nextNode()) && !node.textContent.includes('src/'));"
            "const at0 = node.textContent.indexOf('src/'); const range = document.createRange();"
            "range.setStart(node, at0 + 3); range.setEnd(node, at0 + 4);"
            "const box = range.getBoundingClientRect(); const x = box.left + box.width / 2, y = box.top + box.height / 2;"
            "const screen = document.querySelector('.shell-term:not([hidden]) .xterm-screen');"
            "const at = {clientX: x, clientY: y, bubbles: true, button: 0};"
            "screen.dispatchEvent(new MouseEvent('mousemove', at));"
            "setTimeout(() => { screen.dispatchEvent(new MouseEvent('mousedown', at));"
            "screen.dispatchEvent(new MouseEvent('mouseup', at)); }, 300);")
        self.app.wait_for("document.querySelector('.code-wb')?.textContent.includes('main.ts')", timeout=30)
        self.app.screenshot("terminal-path-link")

    def test_files_dropped_on_the_composer_are_attached_once(self):
        folder = os.path.join(self.app.home, "drops-composer")
        os.makedirs(folder, exist_ok=True)
        notes = os.path.join(folder, "notes.txt")
        with open(notes, "w") as f:
            f.write("notes\n")
        self.app.wait_for("document.documentElement.dataset.booted === '1'")
        self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.app.wait_for("!document.getElementById('view-compose').hidden && !!document.getElementById('compose-goal')")
        for _ in range(2):  # the same file twice: one chip
            self.drag([notes], "#compose-goal")
            self.app.wait_for("document.querySelectorAll('#compose-files .cf-chip').length === 1 && "
                              "!document.querySelector('#compose-files .cf-chip.is-loading')", timeout=20)
        self.assertEqual(self.app.execute("return document.querySelector('#compose-files .cf-chip .cf-name').textContent;"), "notes.txt")
        self.app.screenshot("composer-file-drop")
        self.app.click("#compose-files [data-remove-file='0']")
        self.app.wait_for("document.querySelectorAll('#compose-files .cf-chip').length === 0")
