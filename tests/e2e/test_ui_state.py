"""The palette, the keyboard shortcuts, keys.json, Settings and the
workspace document in the real application."""
import json
import os
import time

from base import AppTestCase, BootedTestCase, SHOWN_VIEW, choose_option, saved_workspace
import harness



class UiStateTest(BootedTestCase):

    def keys_path(self):
        return os.path.join(self.app.data_dir, "keys.json")

    def workspace(self, until=lambda doc: True):
        return saved_workspace(self, self.app, until)

    def test_palette_opens_with_its_shortcut_filters_and_runs_a_command(self):
        self.app.key("ctrl+k")
        self.app.wait_for("!!document.querySelector('.ui-palette')")
        self.assertEqual(self.app.execute("return document.activeElement.id;"), "pal-q")
        sections = self.app.execute("return [...document.querySelectorAll('.ui-palette-g')].map(g => g.getAttribute('aria-label'));")
        self.assertEqual(sections, ["Commands"])
        self.app.screenshot("ui-state-palette")
        self.app.send_keys("#pal-q", "set acc")
        labels = self.app.execute("return [...document.querySelectorAll('.ui-palette-o .ui-palette-t')].map(e => e.textContent);")
        self.assertEqual(labels[:2], ["Settings › Account", "Settings"])
        self.app.screenshot("ui-state-palette-search")
        # Pressing the shortcut again closes it without a choice.
        self.app.key("ctrl+k")
        self.app.wait_for("!document.querySelector('.ui-palette')")

        self.app.key("ctrl+shift+k")
        self.app.wait_for("!!document.querySelector('.ui-palette')")
        self.app.send_keys("#pal-q", "zzqx")
        self.assertEqual(self.app.text(".ui-palette-empty"), "Nothing found")
        self.app.execute("document.getElementById('pal-q').value = '';")
        self.app.send_keys("#pal-q", "msg")
        self.assertEqual(self.app.execute("return document.querySelector('.ui-palette-o[aria-selected=true] .ui-palette-t').textContent;"), "Messages")
        self.app.key("Return")
        self.app.wait_for("!document.querySelector('.ui-palette')")
        self.assertEqual(self.app.execute(SHOWN_VIEW), ["view-bus"])

    def test_app_shortcuts_move_between_views(self):
        for keys, view in [("ctrl+shift+e", "view-tasks"), ("ctrl+b", "view-bus"), ("ctrl+e", "view-overview"),
                           ("ctrl+shift+l", "view-log"), ("ctrl+comma", "view-settings")]:
            self.app.key(keys)
            self.app.wait_for(f"!document.getElementById('{view}').hidden")
        # Ctrl+D is not consumed outside the session view.
        self.assertFalse(self.app.execute(
            "const e = new KeyboardEvent('keydown', {key: 'd', code: 'KeyD', ctrlKey: true, bubbles: true, cancelable: true});"
            "window.dispatchEvent(e); return e.defaultPrevented;"))
        # The sidebar shortcut folds the sidebar, and the workspace remembers it.
        self.app.key("ctrl+backslash")
        self.app.wait_for("document.getElementById('app').classList.contains('is-side-closed')")
        self.workspace(lambda d: d.get("sideOpen") is False)
        self.app.key("ctrl+backslash")
        self.app.wait_for("!document.getElementById('app').classList.contains('is-side-closed')")

    def test_keys_file_entries_apply_and_faults_are_named(self):
        with open(self.keys_path(), "w") as f:
            json.dump({"keys": {"tasks": "Cmd+Shift+Y", "settings": "mod+p", "mystery": "mod+u", "palette": "mod+o"}}, f)
        # What the sidebar's rows hold stays when the keys change: only its labels follow.
        self.app.execute("document.getElementById('update').dataset.kept = '1';")
        try:
            # Read again when the window gains focus; here through the store directly.
            self.app.execute("window.dispatchEvent(new Event('focus'));")
            self.leave_settings()
            self.app.key("ctrl+comma")
            self.app.wait_for("!document.getElementById('view-settings').hidden")
            # The tab may be drawn again while the file is read, which can
            # lose the click on it.
            self.app.click_until('#set-index [data-id="keyboard"]',
                                 "(document.querySelector('#set-keyboard .ui-notice')?.innerText || '').includes('keeps its key')",
                                 in_page=True)
            notice = self.app.text("#set-keyboard .ui-notice")
            self.assertIn('"settings" (Settings) keeps its key.', notice)
            self.assertIn('"mystery" is no command.', notice)
            self.assertEqual(self.app.text('[data-row="tasks"] .set-key-k'), "Ctrl+Shift+Y")
            self.assertEqual(self.app.text_content('#side-nav [data-view="tasks"] .ui-kbd'), "Ctrl+Shift+Y")
            self.assertEqual(self.app.execute("return document.getElementById('update')?.dataset.kept;"), "1")
            self.app.key("ctrl+shift+y")
            self.app.wait_for("!document.getElementById('view-tasks').hidden")
            # The palette's key as set opens it and, pressed again, closes it.
            self.app.key("ctrl+o")
            self.app.wait_for("!!document.querySelector('.ui-palette')")
            self.app.key("ctrl+o")
            self.app.wait_for("!document.querySelector('.ui-palette')")
            self.app.key("ctrl+comma")
            self.app.wait_for("!document.getElementById('view-settings').hidden")
            self.app.screenshot("ui-state-settings-keyboard")

            # Record a new key for Messages from Settings; the unknown entry survives.
            self.app.click('[data-row="messages"] .set-key')
            self.app.wait_for("!!document.querySelector('[data-row=messages] .set-rec')")
            self.app.key("ctrl+shift+u")
            self.app.wait_for("document.querySelector('[data-row=messages] .set-key-k').textContent === 'Ctrl+Shift+U'")
            with open(self.keys_path()) as f:
                text = f.read()
            self.assertEqual(json.loads(text)["keys"], {"tasks": "Cmd+Shift+Y", "messages": "mod+shift+u", "settings": "mod+p", "mystery": "mod+u", "palette": "mod+o"})
            self.assertTrue(text.endswith("}\n") and '\n  "keys": {\n' in text)
            # A reserved chord is refused with its reason (Ctrl+Q itself
            # quits through the window's menu before the page sees it).
            self.app.click('[data-row="messages"] .set-key')
            self.app.key("ctrl+m")
            self.app.wait_for("!!document.querySelector('.ui-toast.is-error')")
            self.assertEqual(self.app.text(".ui-toast .ui-toast-t"), "Ctrl+M is Minimize on macOS.")
            # It stays until closed, centred at the top where every toast stands.
            left, top, width = self.app.execute(
                "const t = document.querySelector('.ui-toast').getBoundingClientRect();"
                "return [t.left, t.top, t.width];")
            self.assertAlmostEqual(left + width / 2, self.app.execute("return innerWidth / 2;"), delta=1)
            self.assertAlmostEqual(top, 14, delta=1)
            self.app.click(".ui-toast-x")
            # A file broken by hand is named and stays for the person to fix.
            with open(self.keys_path(), "w") as f:
                f.write('{"keys": {"tasks": "mod+y",}}')
            self.app.execute("window.dispatchEvent(new Event('focus'));")
            self.app.wait_for("(document.querySelector('#set-keyboard .ui-notice')?.textContent || '')"
                              ".includes('It is not valid JSON at line 1')")
            with open(self.keys_path()) as f:
                self.assertEqual(f.read(), '{"keys": {"tasks": "mod+y",}}')
            # Reset all keys writes an empty "keys" object and says so.
            # The tab redraws when the keys file changes, which can replace
            # the button between its lookup and the click.
            self.app.click_until("#set-keys-reset",
                                 "document.querySelector('.ui-toast-t')?.textContent === \"Every key is the app's own again.\"",
                                 in_page=True)
            with open(self.keys_path()) as f:
                self.assertEqual(f.read(), '{\n  "keys": {}\n}\n')
            self.assertEqual(self.app.text('[data-row="messages"] .set-key-k'), "Ctrl+B")
        finally:
            if os.path.exists(self.keys_path()):
                os.remove(self.keys_path())
            self.app.execute("window.dispatchEvent(new Event('focus'));")

    def leave_settings(self):
        """Shows the Sessions page. A test before may have left Settings
        open: a wait for it to show would then hold before Ctrl+, has acted,
        and the late key closes the menu a pick has opened meanwhile."""
        self.app.key("ctrl+e")
        self.app.wait_for("document.getElementById('view-settings').hidden")

    def pick_sixth(self, trigger, sixth, applied, redraw=False):
        """Picks the sixth entry (reading `sixth`) of the select's menu and
        waits until `applied` holds. With `redraw`, the button is replaced by
        a copy while its menu is open, as a redraw of the page does when a
        background read lands: the pick must still reach the page."""
        self.app.wait_for("!document.querySelector('.ui-menu')")
        shown = ("document.querySelectorAll('.ui-menu').length === 1 && "
                 f"document.querySelector('.ui-menu .ui-menu-i:nth-child(6)')?.textContent.includes({sixth!r})")
        # A card that has just opened may still be laying out, and a click
        # at the button's old place then misses it: click again while no
        # menu shows.
        for attempt in range(5):
            try:
                self.app.click(trigger)
            except harness.WebDriverError as e:
                # The tab is still drawing under load: the button is not
                # laid out yet.
                if "not interactable" not in str(e) or attempt == 4:
                    raise
                time.sleep(0.3)
                continue
            try:
                self.app.wait_for(shown, timeout=4)
                break
            except AssertionError:
                if attempt == 4 or self.app.execute("return !!document.querySelector('.ui-menu');"):
                    raise
        if redraw:
            self.app.execute(f"const b = document.querySelector({trigger!r}); b.replaceWith(b.cloneNode(true));")
        self.app.execute("document.querySelector('.ui-menu .ui-menu-i:nth-child(6)').click();")
        self.app.wait_for(applied)
        self.assertFalse(self.app.execute("return !!document.querySelector('.ui-menu');"))

    def test_appearance_settings_apply_at_once_and_are_saved(self):
        self.leave_settings()
        self.app.key("ctrl+comma")
        self.app.wait_for("!document.getElementById('view-settings').hidden")
        self.app.show_settings_tab("appearance")
        tabs = self.app.execute("return [...document.querySelectorAll('#view-settings [role=tabpanel]')].map(p => p.id);")
        self.assertEqual(tabs, ["set-account", "set-agents", "set-hosts", "set-ondrel", "set-roles", "set-notify", "set-appearance", "set-help", "set-keyboard"])
        self.pick_sixth("#set-text-size", "110%",
                        "getComputedStyle(document.documentElement).getPropertyValue('--ts').trim() === '1.1'", redraw=True)
        self.app.click("#set-term-card > summary")
        # The text size menu is gone before the font's opens, so the pick
        # below lands in the font's menu.
        self.app.wait_for("!document.querySelector('.ui-menu')")
        self.pick_sixth("#set-term-font", "16 pt", "document.querySelector('#set-term-preview')?.textContent.includes('16 pt')")
        self.app.screenshot("ui-state-settings-appearance")
        doc = self.workspace(lambda d: d.get("termFont") == 16)
        self.assertEqual((doc["textSize"], doc["termFont"], doc["termFamily"]), (110, 16, "DejaVu Sans Mono"))
        self.assertEqual(list(doc)[:2], ["version", "sessions"])
        # The Remote computers tab offers to add one; a tab whose feature
        # comes later says so in a sentence.
        self.app.show_settings_tab("hosts")
        self.assertEqual(self.app.text("#set-hosts #rs-add-computer"), "Add computer")
        self.app.show_settings_tab("ondrel")
        # (No Ondrel here: its tab says how the app reads without it.)
        self.app.wait_for("document.getElementById('set-connection')?.textContent.includes('Command line')")
        self.app.show_settings_tab("appearance")
        self.app.click("#set-text-size")
        self.app.click(".ui-menu .ui-menu-i:nth-child(4)")  # back to 100%


class WorkspaceRestoreTest(AppTestCase):
    """A stored document with faults comes back clamped, keeps the keys of
    later features, and a damaged one starts the interface as a first run."""

    @classmethod
    def setUpClass(cls):
        import harness
        import tempfile
        home = os.path.join(tempfile.mkdtemp(prefix="ondrel-e2e-home-"), "home")
        data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "sessions": [{"id": "a", "kind": "claude", "name": "old", "cwd": "/tmp"}],
                       "sideOpen": False, "textSize": 133, "termFont": 30, "queenBatchMin": 90,
                       "pacemaker": {"tickMin": 9999, "shape": "kept"}, "quiet": {"on": True, "from": "24:00", "to": "06:00"},
                       "termColors": {"name": "Night", "foreground": "#d0d0d0", "background": "#101820",
                                      "ansi": [None, None, "#00ff66"] + [None] * 5 + ["#778899"]}}, f)
        cls.app = harness.App(harness_display(), home=home)

    def test_restore_clamps_and_carries(self):
        self.app.wait_for("document.documentElement.dataset.booted === '1'")
        self.assertTrue(self.app.execute("return document.getElementById('app').classList.contains('is-side-closed');"))
        self.assertEqual(self.app.execute("return getComputedStyle(document.documentElement).getPropertyValue('--ts').trim();"), "1.3")
        # A change saves the whole document again.
        self.app.key("ctrl+backslash")
        path = os.path.join(self.app.data_dir, "workspace.json")
        deadline = time.time() + 5
        while time.time() < deadline:
            with open(path) as f:
                doc = json.load(f)
            if doc.get("sideOpen") is True:
                break
            time.sleep(0.1)
        self.assertEqual((doc["textSize"], doc["termFont"], doc["queenBatchMin"]), (130, 18, 30))
        self.assertEqual({k: doc["pacemaker"].get(k) for k in ("tickMin", "shape")}, {"tickMin": 9999, "shape": "kept"})
        self.assertEqual(doc["quiet"], {"on": True, "from": "22:00", "to": "06:00"})
        self.assertEqual((doc["sessions"][0]["kind"], doc["sessions"][0]["agent"]), ("agent", "claude"))
        # The preview line shows the imported colours, as the terminals do.
        self.app.open_settings_tab("appearance")
        self.app.click("#set-term-card > summary")
        colours = self.app.execute(
            "const p = document.getElementById('set-term-preview'), c = e => getComputedStyle(e);"
            "return [c(p).color, c(p).backgroundColor, c(p.querySelector('.t-green')).color, c(p.querySelector('.t-dim')).color];")
        self.assertEqual(colours, ["rgb(208, 208, 208)", "rgb(16, 24, 32)", "rgb(0, 255, 102)", "rgb(119, 136, 153)"])

    def test_the_orchestrators_settings_are_set_and_saved(self):
        app = self.app
        app.wait_for("document.documentElement.dataset.booted === '1'")
        app.open_settings_tab("agents")
        card = "#ma-queen-work"
        app.wait_for(f"!!document.querySelector('{card}')", timeout=30)
        shown = app.execute(f"return [...document.querySelectorAll('{card} .ui-select')].map(s => [s.id, s.textContent]);")
        # The stored values as they are in force: clamped, the defaults else.
        self.assertEqual(shown, [["set-queen-may", "Organize"], ["set-queen-batch", "Every 30 min"],
                                 ["set-queen-compact", "Above 200k tokens"], ["set-queen-tick", "Every 4 h"],
                                 ["set-queen-total", "8"]])
        choose_option(app, "#set-queen-may", "Execute")
        app.wait_for(f"document.querySelector('{card}').textContent.includes('Closing still asks.')")
        choose_option(app, "#set-queen-total", "12")
        choose_option(app, "#set-queen-compact", "Never")
        for switch in ("#set-ask-agents", "#set-queen-all-on", "#set-queen-episodic"):
            app.wait_for(f"!!document.querySelector('{switch}')")
            app.execute("document.querySelector(arguments[0]).click();", switch)
        doc = saved_workspace(self, app, lambda d: d.get("queenEpisodic") is False)
        self.assertEqual((doc["askAgents"], doc["queenMay"], doc["queenCompactAt"]), (True, "execute", 0))
        # The one-time carry-over marks ("ticking", "keptExisting") come with every save.
        self.assertEqual({k: v for k, v in doc["pacemaker"].items() if k not in ("ticking", "keptExisting")},
                         {"tickMin": 9999, "shape": "kept", "total": 12, "allOn": True})
        app.screenshot("ui-state-orchestrator-settings")


def harness_display():
    from base import _Display
    return _Display()


BLUR = "document.activeElement?.blur?.();"
SHOWN_TAB = "return document.querySelector('#shell-tablist .ui-tab.is-on')?.textContent ?? '';"
PALETTE_ROWS = ("return [...document.querySelectorAll('.ui-palette-o')].map(o => [o.querySelector('.ui-palette-t').textContent,"
                " o.querySelector('.ui-kbd')?.textContent ?? '']);")


class SessionKeysTest(AppTestCase):
    """The keys and palette entries of the session view act on the stored
    sessions: an Orchestrator conversation and two shells."""

    @classmethod
    def setUpClass(cls):
        import harness
        import tempfile
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-keys-")
        home = os.path.join(cls.root, "home")
        data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "termViews": True, "sessions": [
                {"id": "q1", "name": "Orchestrator · General", "kind": "agent", "agent": "claude", "cwd": "", "queen": True,
                 "conv": "cloud", "claudeSessionId": "0b5e3c1a-1111-4222-8333-444455556666"},
                {"id": "s-alpha", "name": "alpha", "kind": "shell", "cwd": home},
                {"id": "s-beta", "name": "beta", "kind": "shell", "cwd": home}],
                "queenConvs": [{"id": "cloud", "title": "General", "named": "queen", "created": 1, "used": 1}]}, f)
        cls.app = harness.App(harness_display(), env={"SHELL": "/bin/bash"}, home=home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def tearDownClass(cls):
        import shutil
        super().tearDownClass()
        shutil.rmtree(cls.root, ignore_errors=True)

    def blur(self):
        # Control keys in a focused terminal are the program's own.
        self.app.execute(BLUR)

    def test_palette_numbers_sessions_as_the_keys_and_opens_them(self):
        self.blur()
        self.app.key("ctrl+k")
        self.app.wait_for("!!document.querySelector('.ui-palette')")
        rows = dict(self.app.execute(PALETTE_ROWS))
        self.assertEqual((rows["alpha"], rows["beta"], rows["Orchestrator · General"]), ("Ctrl+1", "Ctrl+2", ""))
        # "New session" carries the key of the sidebar's button.
        self.assertEqual(rows["New session"], self.app.text("#side-new .ui-kbd"))
        self.app.send_keys("#pal-q", "beta")
        self.app.key("Return")
        self.app.wait_for("!document.getElementById('view-session').hidden && document.querySelector('#sess-head .sess-name')?.textContent === 'beta'")
        # Opening it says nothing; the Orchestrator's own start, which finds
        # no Ondrel here, may have said so.
        toasts = self.app.execute("return [...document.querySelectorAll('.ui-toast')].map(t => t.textContent);")
        self.assertEqual([t for t in toasts if not t.startswith("Orchestrator not registered with Ondrel")], [])
        self.blur()
        self.app.key("ctrl+1")
        self.app.wait_for("document.querySelector('#sess-head .sess-name')?.textContent === 'alpha'")

    def toggle_focus(self, holds):
        """Ctrl+. until `holds`. The key toggles, so it is pressed again only
        when a terminal took it (the focus is in one), never after a press
        the page may still be acting on."""
        for attempt in range(3):
            self.app.execute(BLUR)
            self.app.key("ctrl+period")
            try:
                return self.app.wait_for(holds, timeout=20)
            except AssertionError:
                if attempt == 2 or not self.app.execute("return !!document.activeElement?.closest('.xterm');"):
                    raise

    def test_shell_focus_and_orchestrator_keys(self):
        self.blur()
        self.app.key("ctrl+2")
        self.app.wait_for("document.querySelector('#sess-head .sess-name')?.textContent === 'beta'")
        # A shell is its own shell: the key shows it with its terminal taking
        # the keys (the key is seen to have acted once the focus is there).
        self.blur()
        self.app.key("ctrl+shift+t")
        self.app.wait_for("document.querySelector('#shell-tablist .ui-tab.is-on')?.textContent.startsWith('beta')"
                          " && !!document.activeElement?.closest('.xterm')")
        # Focus on the session: the focus line names it; the key again ends it.
        self.toggle_focus("!document.getElementById('sess-focus').hidden")
        self.assertIn("Focus on beta", self.app.text("#sess-focus"))
        self.app.screenshot("ui-state-focus-line")
        self.toggle_focus("document.getElementById('sess-focus').hidden")
        # Ctrl+G opens the Orchestrator's conversation, as does Ctrl+T: the
        # same as the sidebar's "New session".
        for key in ("ctrl+g", "ctrl+t"):
            # (The Orchestrator's terminal has the keys once her session shows.)
            self.blur()
            self.app.key("ctrl+e")
            self.app.wait_for("!document.getElementById('view-overview').hidden")
            self.blur()
            self.app.key(key)
            self.app.wait_for("!document.getElementById('view-session').hidden"
                              " && document.querySelector('#queen-list .ui-row.is-on') !== null")
            self.assertIn("Orchestrator", self.app.execute(SHOWN_TAB))
        toasts = self.app.execute("return [...document.querySelectorAll('.ui-toast')].map(t => t.textContent);")
        self.assertFalse([t for t in toasts if "not available" in t], toasts)


class OwnHomeCase(AppTestCase):
    """An application started in a home of its own, with the stored
    workspace `workspace(home)` gives (none for a first run); the home goes
    with the class."""

    @classmethod
    def workspace(cls, home):
        return None

    @classmethod
    def setUpClass(cls):
        import harness
        import tempfile
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-own-")
        cls.home = os.path.join(cls.root, "home")
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        doc = cls.workspace(cls.home)
        if doc is not None:
            with open(os.path.join(data, "workspace.json"), "w") as f:
                json.dump(doc, f)
        cls.app = harness.App(harness_display(), env={"SHELL": "/bin/bash"}, home=cls.home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def tearDownClass(cls):
        import shutil
        super().tearDownClass()
        shutil.rmtree(cls.root, ignore_errors=True)


class RestoredPlaceTest(OwnHomeCase):
    """After a restart the window shows the split it showed last, else the
    session that had the focus."""

    @classmethod
    def workspace(cls, home):
        return {"version": 1, "onboarded": True, "termViews": True, "sessions": [
            {"id": "s-alpha", "name": "alpha", "kind": "shell", "cwd": home},
            {"id": "s-beta", "name": "beta", "kind": "shell", "cwd": home}]}

    def restart(self):
        # Under WebDriver the start view shows unless the test asks for the place.
        self.app.reload("localStorage.setItem('ondrel.test.place', '1');")

    def test_a_restart_shows_the_split_then_the_focused_session(self):
        app = self.app
        # Without the key a test begins on the start view, stored sessions or not.
        self.assertEqual(app.execute(SHOWN_VIEW), ["view-overview"])
        for sid, name in (("s-alpha", "alpha"), ("s-beta", "beta")):
            # The list redraws as the first shell comes up, which can take a
            # click between press and release.
            app.click_until(f"#side-sessions [data-session='{sid}']",
                            f"document.querySelector('#sess-head .sess-name')?.textContent === '{name}'")
        app.execute(BLUR)
        app.key("ctrl+d")
        app.wait_for("document.querySelectorAll('.shell-term:not([hidden])[data-half]').length === 2")
        split = saved_workspace(self, app, lambda d: d.get("split") is not None)["split"]
        self.assertEqual((split["a"], split["b"], split["focus"]), ("s-beta", "s-alpha", 0))

        self.restart()
        # Read in the look that finds the split: the page may draw it again
        # as the restored sessions come in.
        app.wait_for("!document.getElementById('view-session').hidden"
                     " && JSON.stringify([...document.querySelectorAll('.shell-term:not([hidden])[data-half]')]"
                     ".sort((x, y) => x.dataset.half - y.dataset.half).map(t => t.dataset.id)) === '[\"s-beta\",\"s-alpha\"]'"
                     " && document.querySelector('.shell-term.has-keys')?.dataset.id === 's-beta'")
        app.screenshot("ui-state-restored-split")

        # Closing the half with the keys leaves alpha, and a restart shows it alone.
        app.execute(BLUR)
        app.key("ctrl+shift+d")
        app.wait_for("!document.querySelector('.shell-term[data-half]')")
        saved_workspace(self, app, lambda d: "split" not in d and d.get("focused") == "s-alpha")
        self.restart()
        app.wait_for("!document.getElementById('view-session').hidden"
                     " && document.querySelector('#sess-head .sess-name')?.textContent === 'alpha'")
        self.assertIsNone(app.execute("return document.querySelector('.shell-term[data-half]');"))


class RestoredSplitRatioTest(OwnHomeCase):
    """A restored split keeps the share of the width it was stored with."""

    @classmethod
    def workspace(cls, home):
        return {"version": 1, "onboarded": True, "termViews": True, "sessions": [
            {"id": "s-alpha", "name": "alpha", "kind": "shell", "cwd": home},
            {"id": "s-beta", "name": "beta", "kind": "shell", "cwd": home}],
            "split": {"a": "s-alpha", "b": "s-beta", "focus": 1, "ratio": 0.3}}

    def test_a_stored_ratio_comes_back_and_is_written_again(self):
        app = self.app
        app.reload("localStorage.setItem('ondrel.test.place', '1');")
        app.wait_for("document.querySelectorAll('.shell-term:not([hidden])[data-half]').length === 2"
                     " && document.getElementById('shell-area').style.getPropertyValue('--split') === '0.3'")
        left = app.execute("return document.querySelector('.shell-term[data-half=\"0\"]').getBoundingClientRect().width;")
        right = app.execute("return document.querySelector('.shell-term[data-half=\"1\"]').getBoundingClientRect().width;")
        self.assertLess(left, right)
        saved_workspace(self, app, lambda d: (d.get("split") or {}).get("ratio") == 0.3)


class WelcomeFolderTest(OwnHomeCase):
    """Before the first session, the folder chosen on Get started comes
    back after a restart while it is there."""

    def test_the_chosen_folder_is_filled_in_again_while_it_is_there(self):
        app = self.app
        folder = os.path.join(self.home, "shop")
        os.makedirs(folder)
        field = "document.getElementById('compose-folder')"
        app.wait_for(f"!document.getElementById('view-compose').hidden && {field}.value === {json.dumps(self.home)}")
        app.execute(f"const f = {field}; f.value = arguments[0]; f.dispatchEvent(new Event('change', {{bubbles: true}}));",
                    folder)
        saved_workspace(self, app, lambda d: d.get("welcomeCwd") == folder)
        self.app.reload()
        app.wait_for(f"{field}.value === {json.dumps(folder)}", timeout=30)
        # Gone meanwhile: the usual folder is filled in, and the choice stays.
        os.rmdir(folder)
        self.app.reload()
        app.wait_for(f"{field}.value === {json.dumps(self.home)}", timeout=30)
        self.assertEqual(saved_workspace(self, app)["welcomeCwd"], folder)
