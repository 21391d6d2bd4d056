"""Every application shortcut in the real window, one after another in one
start: a table of keys and what each leaves on screen or in the workspace,
then the palette's sessions and commands, and the Keyboard tab of Settings."""
import json
import os
import shutil
import subprocess
import tempfile
import time

import harness
from base import AppTestCase, _Display, saved_workspace

SHOWN_TAB = "document.querySelector('#shell-tablist .ui-tab.is-on')?.textContent ?? ''"
SELECTED = "(document.querySelector('#sess-head .sess-name')?.textContent ?? '')"
TOASTS = "[...document.querySelectorAll('.ui-toast')].map(t => t.textContent).join(' | ')"
PALETTE = ("return [...document.querySelectorAll('.ui-palette-g')].map(g => [g.getAttribute('aria-label'),"
           " [...g.querySelectorAll('.ui-palette-o')].map(o => [o.querySelector('.ui-palette-t').textContent,"
           " o.querySelector('.ui-palette-n')?.textContent ?? '', o.querySelector('.ui-kbd')?.textContent ?? ''])]);")
VIEWS_OFF = "Terminal views are off. Turn them on in Settings › Agents & models › Advanced."
RELEASE = "c-0a1b2c3d"
MENU = json.dumps(".ui-menu:not(.is-inline):not([hidden])")
ENTER = "\ue007"
TERM = ".shell-term:not([hidden])"
TERM_TEXT = f"[...(document.querySelector('{TERM} .xterm-rows')?.children ?? [])].map(l => l.textContent).join(' ')"


def toast_says(text):
    return f"({TOASTS}).includes({json.dumps(text)})"


class ShortcutsTest(AppTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-shortcuts-")
        cls.home = os.path.join(cls.root, "home")
        cls.project = os.path.join(cls.home, "shop")
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        os.makedirs(cls.project)
        # A project is a repository; its sessions are filed under it.
        subprocess.run(["git", "init", "-q", cls.project], check=True)

        def queen(sid, conv, title, cid):
            return {"id": sid, "name": f"Orchestrator · {title}", "kind": "agent", "agent": "claude", "cwd": "",
                    "queen": True, "conv": conv, "claudeSessionId": cid}

        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "shop"}],
                       "sessions": [queen("q-main", "cloud", "General", "0b5e3c1a-1111-4222-8333-444455556666"),
                                    {"id": "s-alpha", "name": "alpha", "kind": "shell", "cwd": cls.project},
                                    queen("q-rel", RELEASE, "Release", "0b5e3c1a-2222-4222-8333-444455556666"),
                                    {"id": "s-beta", "name": "beta", "kind": "shell", "cwd": cls.project},
                                    {"id": "s-gamma", "name": "gamma", "kind": "shell", "cwd": cls.home}],
                       "queenConvs": [{"id": "cloud", "title": "General", "named": "queen", "created": 1, "used": 1},
                                      {"id": RELEASE, "title": "Release", "named": "person", "created": 2, "used": 2}],
                       "lastConv": RELEASE}, f)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=cls.home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        cls.app.note_page_errors()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        # A palette a failed test left open.
        if self.app.execute("return !!document.querySelector('.ui-palette');"):
            self.app.key("Escape")
            self.app.wait_for("!document.querySelector('.ui-palette')")

    def workspace(self, until):
        return saved_workspace(self, self.app, until)

    def press(self, keys):
        # Control keys in a focused terminal are the program's own: the keys
        # are pressed with the focus on the page.
        self.app.execute("document.activeElement?.blur?.(); document.querySelectorAll('.ui-toast').forEach(t => t.remove());")
        self.app.key(keys)

    def watch_next_key(self):
        # Once the handlers of the next key (not a modifier's own press)
        # have run, window.__keyHandled is set; window.__toastsSeen holds
        # every toast shown from now on, also one that went again.
        self.app.execute("window.__keyHandled = false; window.__toastsSeen = [];"
                         " new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes)"
                         " if (n.classList?.contains('ui-toast')) window.__toastsSeen.push(n.textContent); })"
                         ".observe(document.body, {childList: true});"
                         " const seen = (ev) => { if (['Control', 'Shift', 'Alt', 'Meta'].includes(ev.key)) return;"
                         " window.removeEventListener('keydown', seen, true);"
                         " setTimeout(() => { window.__keyHandled = true; }); };"
                         " window.addEventListener('keydown', seen, true);")

    def waiting(self, sid, tool="Bash", detail="rm -rf build"):
        self.app.execute("window.__ondrel_ipc_deliver([['agent-event', arguments[0]]]);",
                         {"ws_session": sid, "event": {"type": "needs_permission", "tool": tool, "detail": detail}})

    def test_1_each_key_does_what_its_row_says(self):
        app = self.app
        # The restored shells start as each is opened.
        for sid in ("s-alpha", "s-beta", "s-gamma"):
            app.open_session(sid, inspector=False)
            row = f"document.querySelector('#side-sessions [data-session=\"{sid}\"]')?.textContent ?? ''"
            app.wait_for(f"!({row}).includes('ended')", timeout=30)
            deadline = time.monotonic() + 30
            while "ok" not in app.invoke("write_pty", {"id": sid, "data": ""}):
                self.assertLess(time.monotonic(), deadline, f"the shell of {sid} did not start")
                time.sleep(0.1)
        rows = [
            # (what, keys, before, what then holds)
            # The window's title names the session's project, and its
            # tooltip the session, its state and its folder.
            ("the first session", "ctrl+1", None,
             f"{SELECTED} === 'alpha' && document.title === 'Ondrel Code — shop — alpha'"
             f" && document.querySelector('.tb-title').title.startsWith('alpha\\n')"
             f" && document.querySelector('.tb-title').title.endsWith({json.dumps(chr(10) + self.project)})"),
            ("the next session", "ctrl+bracketright", None, f"{SELECTED} === 'beta'"),
            ("the previous session", "ctrl+bracketleft", None, f"{SELECTED} === 'alpha'"),
            ("round to the last", "ctrl+bracketleft", None, f"{SELECTED} === 'gamma'"),
            ("the third session", "ctrl+3", None, f"{SELECTED} === 'gamma' && document.title === 'Ondrel Code — gamma'"),
            ("high priority", "alt+1", None, toast_says("gamma: P1 · High")),
            ("low priority", "alt+3", None, toast_says("gamma: P3 · Low")),
            ("the one that waits", "ctrl+j", lambda: self.waiting("s-beta"), f"{SELECTED} === 'beta'"),
            ("no shell with terminal views off", "ctrl+shift+t", None, toast_says(VIEWS_OFF)),
            # A shell has no chat to switch to: it stays, and nothing is said
            # (checked once the key has been handled).
            ("a shell has no chat", "ctrl+slash", self.watch_next_key,
             f"window.__keyHandled && {SELECTED} === 'beta' && window.__toastsSeen.length === 0"),
            ("focus on the session", "ctrl+period", None, "!document.getElementById('sess-focus').hidden"),
            ("focus ends", "ctrl+period", None, "document.getElementById('sess-focus').hidden"),
            ("details", "ctrl+i", None, "document.getElementById('app').classList.contains('is-insp')"),
            ("no details", "ctrl+i", None, "!document.getElementById('app').classList.contains('is-insp')"),
            ("when to come back", "ctrl+shift+h", None, f"!!document.querySelector({MENU})"),
            ("Escape closes the menu", "Escape", None, f"!document.querySelector({MENU})"),
            # Her conversation is named in the title as any session is,
            # with no project.
            ("her conversation used last", "ctrl+g", None,
             f"!document.getElementById('view-session').hidden && ({SHOWN_TAB}).includes('Orchestrator · Release')"
             " && document.title === 'Ondrel Code — Orchestrator · Release'"
             " && document.getElementById('view-session').getAttribute('aria-label') === 'Orchestrator · Release'"
             " && document.querySelector('.tb-title').title.startsWith('Orchestrator · Release\\nOrchestrator')"),
            ("a new conversation", "ctrl+t", None, f"({SHOWN_TAB}).includes('Orchestrator · New session')"),
            ("another one, like Ctrl+T", "ctrl+shift+g", None,
             "document.querySelectorAll('#queen-list [data-queen-session]').length === 4"),
            # From a conversation, which is not in the list: round to the last.
            ("the previous session from a conversation", "ctrl+bracketleft", None, f"{SELECTED} === 'gamma'"),
            ("the Sessions page", "ctrl+e", None, "!document.getElementById('view-overview').hidden"),
            ("the Log on today", "ctrl+shift+l", None,
             "!document.getElementById('view-log').hidden && (document.getElementById('log-day')?.textContent ?? '').startsWith('Today')"),
            ("back to the session", "Escape", None, "!document.getElementById('view-session').hidden"),
        ]
        for what, keys, before, holds in rows:
            with self.subTest(what, keys=keys):
                if before:
                    before()
                self.press(keys)
                app.wait_for(holds, timeout=20)
        doc = self.workspace(lambda d: d.get("prio", {}).get("s-gamma") == 3
                             and len(d.get("queenConvs", [])) == 4)
        self.assertEqual([c["title"] for c in doc["queenConvs"]], ["General", "Release", "New session", "New session"])
        self.assertEqual([c["named"] for c in doc["queenConvs"][2:]], ["queen", "queen"])
        app.screenshot("shortcuts-new-conversations")

        # Terminal views on (Settings › Agents & models › Advanced): the
        # shell key opens the session's shell.
        app.open_settings_tab("agents")
        app.wait_for("!!document.getElementById('set-termviews')", timeout=30)
        app.execute("document.getElementById('set-advanced').scrollIntoView();")
        app.screenshot("shortcuts-advanced")
        # The tab redraws as the agent list lands; a click on a replaced switch is lost.
        app.click_until("#set-termviews", "document.getElementById('set-termviews').getAttribute('aria-checked') === 'true'",
                        timeout=8, attempts=4)
        self.workspace(lambda d: d.get("termViews") is True)
        self.press("ctrl+2")
        app.wait_for(f"{SELECTED} === 'beta'")
        # Ctrl+2 has shown beta's shell already: the key is seen to have acted
        # once its terminal has the keys again (press() took them away).
        self.press("ctrl+shift+t")
        app.wait_for(f"({SHOWN_TAB}).startsWith('beta') && !!document.activeElement?.closest('.xterm')")
        self.assertNotIn(VIEWS_OFF, app.execute(f"return {TOASTS};"))

        # The keys of the terminal that has the focus: Ctrl+Shift+K clears it
        # (the palette stays closed), Ctrl+Shift+G steps back through its
        # matches instead of starting a conversation.
        app.send_keys(f"{TERM} .xterm-helper-textarea", "echo mark-$((6*7))" + ENTER)
        app.wait_for(f"({TERM_TEXT}).includes('mark-42')", timeout=15)
        app.key("ctrl+shift+k")
        app.wait_for(f"!({TERM_TEXT}).includes('mark-42')", timeout=10)
        self.assertFalse(app.execute("return !!document.querySelector('.ui-palette');"))
        app.key("ctrl+shift+g")
        app.wait_for("!document.getElementById('term-find').hidden && document.activeElement?.id === 'term-find-q'")
        self.assertEqual(app.execute("return document.querySelectorAll('#queen-list [data-queen-session]').length;"), 4)
        app.key("Escape")
        app.wait_for("document.getElementById('term-find').hidden && !!document.activeElement?.closest('.xterm')")

    def test_2_palette_lists_who_waits_and_numbers_sessions_as_the_keys(self):
        app = self.app
        self.waiting("s-alpha", tool="Edit", detail="src/app.ts")
        self.press("ctrl+2")
        app.wait_for(f"{SELECTED} === 'beta'")
        self.press("ctrl+k")
        app.wait_for("!!document.querySelector('.ui-palette')")
        groups = dict(app.execute(PALETTE))
        app.screenshot("shortcuts-palette")
        self.assertEqual(list(groups)[:4], ["Needs you", "Sessions", "Projects", "Commands"])
        # Those that wait, the one waiting longest first, with what they ask.
        waiting = groups["Needs you"]
        self.assertEqual([w[0] for w in waiting], ["beta", "alpha"])
        self.assertTrue(waiting[0][1].startswith("Bash  rm -rf build · "), waiting)
        # The number hints are the keys that select them: gamma stays the third.
        sessions = {s[0]: s[2] for s in groups["Sessions"]}
        self.assertEqual(sessions["gamma"], "Ctrl+3")
        self.assertEqual(sessions["Orchestrator · Release"], "")
        commands = [c[0] for c in groups["Commands"]]
        self.assertEqual(commands[:4], ["Next that needs you", "Ask the Orchestrator", "New session", "New agent session…"])
        notes = {c[0]: c[1] for c in groups["Commands"]}
        kbds = {c[0]: c[2] for c in groups["Commands"]}
        self.assertEqual(notes["Next that needs you"], "alpha")
        self.assertEqual(kbds["Next that needs you"], "Ctrl+J")
        self.assertEqual(notes["New agent session…"], "in shop")
        self.assertEqual(kbds["Priority 2 · Normal"], "Alt+2")
        self.assertIn("Rules", commands)
        self.assertNotIn("Team › Chat", commands)
        self.assertLess(commands.index("Projects › Queue"), commands.index("Daily summary"))
        self.assertLess(commands.index("Weekly review"), commands.index("Rules"))
        self.assertLess(commands.index("Rules"), commands.index("Automations"))
        self.assertIn("Docs of shop", commands)
        self.assertEqual(commands[-1], "Settings › Keyboard")
        app.send_keys("#pal-q", "next that")
        app.key("Return")
        app.wait_for(f"!document.querySelector('.ui-palette') && {SELECTED} === 'alpha'")
        # The week's review is the day review over the last 7 days. Without
        # the companion tool no session's activity can be read, so none is
        # reported on.
        self.press("ctrl+k")
        app.wait_for("!!document.querySelector('.ui-palette')")
        app.send_keys("#pal-q", "weekly review")
        app.key("Return")
        app.wait_for("document.querySelector('.ui-dialog h2')?.textContent === 'Weekly review'")
        app.wait_for("document.querySelector('#report-period [aria-checked=\"true\"]')?.dataset.id === 'week'", timeout=10)
        app.wait_for("document.querySelector('#report-body')?.textContent === 'No sessions to report on.'", timeout=60)
        app.screenshot("shortcuts-weekly-review")
        # Inside a dialog only Escape is the dialog's: the other keys still act.
        app.execute("document.querySelectorAll('.ui-toast').forEach(t => t.remove());")
        app.key("alt+2")
        app.wait_for(toast_says("alpha: P2 · Normal"))
        app.key("Escape")
        app.wait_for("!document.querySelector('.ui-dialog')")
        # Closed without a choice, the palette gives the keys to the
        # session's terminal.
        self.press("ctrl+k")
        app.wait_for("!!document.querySelector('.ui-palette')")
        app.key("Escape")
        app.wait_for("!document.querySelector('.ui-palette') && !!document.activeElement?.closest('.xterm')")
        # A choice gives the focus back where the palette took it from: the
        # keys stay in the terminal, and the field edits with Ctrl chords.
        # (Opened from the title bar's search, which leaves the focus where it is:
        # in the terminal, Ctrl+Shift+K clears it.)
        for command, closed in [("Hide sidebar", True), ("Show sidebar", False)]:
            app.execute("document.getElementById('tb-search').click();")
            app.wait_for("!!document.querySelector('.ui-palette')")
            app.send_keys("#pal-q", f"{command} xx")
            app.key("ctrl+BackSpace")
            self.assertEqual(app.execute("return document.getElementById('pal-q').value;"), f"{command} ")
            app.key("Return")
            app.wait_for("!document.querySelector('.ui-palette') && "
                         f"document.getElementById('app').classList.contains('is-side-closed') === {json.dumps(closed)}")
            self.assertTrue(app.execute("return !!document.activeElement?.closest('.xterm');"))

    def test_3_keyboard_tab_says_what_each_key_does_here(self):
        app = self.app
        app.open_settings_tab("keyboard")
        app.wait_for("document.querySelectorAll('#set-keyboard .set-keyrow').length === 45", timeout=30)
        row = lambda key: app.execute(
            f"return [...document.querySelectorAll('#set-keyboard [data-row=\"{key}\"] span')].slice(0, 2).map(s => s.textContent);")
        self.assertEqual(row("conversation.new"), ["New session, like Ctrl+T (in a terminal: previous match)", "Ctrl+Shift+G"])
        self.assertEqual(row("session.n"), ["Switch to session 1–10", "Ctrl+1 … Ctrl+0"])
        self.assertEqual(row("find"), ["Find in the terminal", "Ctrl+Shift+F"])
        self.assertEqual(row("priority"), ["Set the session's priority: high, normal or low", "Alt+1Alt+2Alt+3"])
        app.screenshot("shortcuts-keyboard-tab")
