"""The interface's frame, boot, theme, navigation and notices in the real
application."""
import json
import os
import subprocess
import time

from base import BootedTestCase, SHOWN_VIEW, pick_folder

VIEWS = ["session", "compose", "overview", "project", "tasks", "log", "rules", "automations", "plugins",
         "review", "queue", "landing", "bus", "teamchat", "docs", "settings"]

GROUND = "return getComputedStyle(document.body).backgroundColor;"
LIGHT_GROUND = "rgb(236, 236, 233)"
DARK_GROUND = "rgb(14, 14, 11)"
# Round the terminals: their own background (--surface-1).
TERM_AREA = "return getComputedStyle(document.getElementById('shell-area')).backgroundColor;"
LIGHT_TERM = "rgb(245, 245, 243)"
DARK_TERM = "rgb(21, 20, 18)"


class WebShellTest(BootedTestCase):

    def reload_with_theme(self, stored):
        self.app.reload("if (arguments[0] === null) localStorage.removeItem('ondrel.theme');"
                        "else localStorage.setItem('ondrel.theme', arguments[0]);", stored)
        self.app.wait_for("document.readyState === 'complete'")

    def test_boot_builds_the_frame_on_a_fresh_machine(self):
        self.assertIsNone(self.app.execute("return document.querySelector('.boot-failed');"))
        self.assertEqual(self.app.execute("return document.querySelectorAll('#app.ui-frame').length;"), 1)
        self.assertEqual(
            self.app.execute("return [...document.querySelectorAll('#panel > section')].map(s => s.id);"),
            ["view-" + v for v in VIEWS])
        # Landing's entry is in the list, hidden, and a click on it opens nothing.
        self.assertEqual(self.app.execute(
            "const e = document.getElementById('nav-landing'); const before = document.getElementById('app').dataset.view;"
            "e?.click(); return [!!e && e.hidden, document.getElementById('app').dataset.view === before,"
            " document.getElementById('view-landing').hidden];"), [True, True, True])
        # Regions in order, with their ids and labels.
        self.assertEqual(
            self.app.execute("return [...document.getElementById('app').children].map(e => e.tagName + (e.id ? '#' + e.id : ''));")[:5],
            ["HEADER", "ASIDE#side", "DIV", "MAIN#panel", "DIV"])
        self.assertEqual(self.app.execute("return [...document.querySelectorAll('.ui-sep')].map(s => s.getAttribute('aria-label'));"),
                         ["Sidebar width", "Inspector width"])
        # One inline script only: the theme script the content policy allows.
        self.assertEqual(self.app.execute("return document.querySelectorAll('script:not([src])').length;"), 1)
        # A fresh person lands on Get started.
        self.assertEqual(self.app.execute(SHOWN_VIEW), ["view-compose"])
        self.assertEqual(self.app.execute("return document.title;"), "Ondrel Code — Get started")
        self.app.screenshot("web-shell-main-window")

    def test_navigation_between_views(self):
        self.app.click('#side-nav [data-view="tasks"]')
        self.assertEqual(self.app.execute(SHOWN_VIEW), ["view-tasks"])
        self.assertEqual(self.app.execute("return document.getElementById('app').dataset.view;"), "tasks")
        self.assertEqual(self.app.execute("return document.querySelector('#side-nav [aria-current]').dataset.view;"), "tasks")
        self.assertEqual(self.app.execute("return document.title;"), "Ondrel Code — Tasks")
        self.assertIn("Tasks shows the work planned in your projects", self.app.text("#view-tasks"))
        self.app.wait_for("window.__ondrel_ipc.invoke('plugin:window|title').then(t => window.__t = t), window.__t === 'Ondrel Code — Tasks'")

        self.app.click('#side-nav [data-view="bus"]')
        self.assertEqual(self.app.execute(SHOWN_VIEW), ["view-bus"])
        self.assertEqual(self.app.execute("return document.title;"), "Ondrel Code — Messages")

        # The foot row opens Settings at Account; Escape steps back home.
        self.app.click("#me-row")
        self.assertEqual(self.app.execute(SHOWN_VIEW), ["view-settings"])
        self.assertEqual(self.app.execute("return document.querySelector('#set-index [aria-selected=true]').dataset.id;"), "account")
        # The current tab has the focus, also once the page's panels redrew.
        time.sleep(1)
        self.assertEqual(self.app.execute("return document.activeElement?.closest('#set-index .ui-tab')?.dataset.id;"), "account")
        self.assertEqual(self.app.execute("return document.querySelector('#view-settings .ui-ph-t').textContent;"), "Settings")
        self.app.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        self.assertEqual(self.app.execute(SHOWN_VIEW), ["view-compose"])

        # The sidebar button folds the sidebar away and back.
        self.app.click("#tb-side")
        self.assertTrue(self.app.execute("return document.getElementById('app').classList.contains('is-side-closed');"))
        self.assertEqual(self.app.execute("return document.getElementById('tb-side').getAttribute('aria-pressed');"), "false")
        self.app.click("#tb-side")
        self.assertFalse(self.app.execute("return document.getElementById('app').classList.contains('is-side-closed');"))

    def test_theme_choice_applies_before_paint_and_from_settings(self):
        try:
            self.reload_with_theme("dark")
            self.assertEqual(self.app.execute("return document.documentElement.dataset.theme;"), "dark")
            self.assertEqual(self.app.execute(GROUND), DARK_GROUND)
            self.app.wait_for("document.documentElement.dataset.booted === '1'")
            self.assertEqual(self.app.execute(TERM_AREA), DARK_TERM)
            self.app.screenshot("web-shell-dark")

            # A stored value that differs only by case is not a choice.
            self.reload_with_theme("Light")
            self.assertEqual(self.app.execute("return document.documentElement.dataset.theme;"), "auto")

            self.reload_with_theme("dark")
            self.app.open_settings_tab("appearance")
            self.app.wait_for("!!document.querySelector('#set-theme [aria-checked=true]')")
            self.assertEqual(self.app.execute("return document.querySelector('#set-theme [aria-checked=true]').dataset.id;"), "dark")
            self.app.click('#set-theme [data-id="light"]')
            self.assertEqual(self.app.execute("return document.documentElement.dataset.theme;"), "light")
            self.assertEqual(self.app.execute("return localStorage.getItem('ondrel.theme');"), "light")
            self.assertEqual(self.app.execute(GROUND), LIGHT_GROUND)
            self.assertEqual(self.app.execute(TERM_AREA), LIGHT_TERM)
            self.assertEqual(self.app.text("#set-theme-row .ui-setrow-s"), "Light, whatever your computer's appearance.")
            self.app.screenshot("web-shell-settings-light")
        finally:
            self.reload_with_theme(None)

    def test_a_failed_registration_event_shows_a_toast(self):
        self.app.invoke("plugin:event|emit", {"event": "queen-registration",
                                              "payload": {"state": "failed", "host": "build-box", "why": "the tool is too old",
                                                          "retry_s": 30}})
        said = "Orchestrator not registered with Ondrel on build-box: the tool is too old (trying again in 30 s)"
        self.app.wait_for(f"document.querySelector('.ui-toast .ui-toast-t')?.textContent === {json.dumps(said)}")
        # A notice, not an error: it closes by itself.
        self.assertFalse(self.app.execute("return !!document.querySelector('.ui-toast.is-error');"))
        self.app.screenshot("web-shell-registration-toast")
        # A registration that worked shows nothing new.
        self.app.invoke("plugin:event|emit", {"event": "queen-registration", "payload": {"state": "registered"}})
        self.assertTrue(self.app.execute("return [...document.querySelectorAll('.ui-toast')]"
                                         f".every(e => e.textContent.includes({json.dumps(said)}));"))
        self.app.execute("document.querySelector('.ui-toast-x')?.click();")

    def test_markup_in_outside_values_stays_text(self):
        self.app.invoke("plugin:event|emit", {"event": "queen-registration",
                                              "payload": {"state": "failed", "host": "<img src=x onerror=window.__pwned=1>",
                                                          "why": "<b>x</b>"}})
        self.app.wait_for("!!document.querySelector('.ui-toast')?.textContent.includes('<b>x</b>')")
        self.assertIsNone(self.app.execute("return document.querySelector('.ui-toast img, .ui-toast b');"))
        self.assertIsNone(self.app.execute("return window.__pwned || null;"))
        self.app.execute("document.querySelector('.ui-toast-x')?.click();")

    def test_boot_goes_on_without_commands_this_build_lacks(self):
        # A command the core does not have answers "not found"; the boot did not stop for any.
        self.assertEqual(self.app.invoke("no_such_command"), {"err": "Command no_such_command not found"})
        self.assertEqual(self.app.execute("return document.documentElement.dataset.booted;"), "1")
        # The stores the boot reads answer empty on a fresh machine.
        self.assertEqual(self.app.invoke("orchestrator_load"), {"ok": ""})
        self.assertEqual(self.app.invoke("load_avatar"), {"ok": None})
        self.assertEqual(self.app.invoke("remote_back_pending"), {"ok": []})
        self.assertEqual(len(self.app.invoke("agent_profiles")["ok"]), 12)
        self.assertEqual(self.app.invoke("remote_hosts_load"),
                         {"ok": {"registry": {"hosts": [], "default": "local", "queen_remote": False}, "aliases": []}})

    def press_in_window(self, *keys):
        """Keys to the native window itself, as a person presses them (its menu bar)."""
        wid = self.app.window_id()
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=self.app.env, check=False)
        for k in keys:
            subprocess.run(["xdotool", "key", "--window", wid, k], env=self.app.env, check=True)

    def stored_projects(self, count):
        path = os.path.join(self.app.data_dir, "workspace.json")
        deadline = time.time() + 20
        doc = {}
        while time.time() < deadline:
            try:
                with open(path) as f:
                    doc = json.load(f)
            except (OSError, ValueError):
                doc = {}
            if len(doc.get("projects", [])) == count:
                break
            time.sleep(0.1)
        return doc.get("projects", [])

    def test_projects_are_added_and_opened_from_the_sidebar_and_the_file_menu(self):
        home = self.app.home
        shop = os.path.join(home, "code", "shop")
        notes = os.path.join(home, "notes")
        os.makedirs(os.path.join(shop, "src", "lib"))
        os.makedirs(notes)
        subprocess.run(["git", "init", "-q", shop], check=True)
        self.app.execute("window.__toasts = []; new MutationObserver(() => document.querySelectorAll('.ui-toast-t').forEach(t => {"
                         " if (!window.__toasts.includes(t.textContent)) window.__toasts.push(t.textContent); }))"
                         ".observe(document.body, {childList: true, subtree: true});")

        # A fresh person's composer starts in the home folder, each agent
        # button on one line, and the sidebar's foot row is whole.
        self.app.wait_for(f"document.getElementById('compose-folder').value === {home!r}")
        self.assertEqual(self.app.execute("return [...new Set([...document.querySelectorAll('#compose-agent .ui-seg-i')]"
                                          ".map(b => b.getBoundingClientRect().height))];"), [26])
        self.assertEqual(self.app.execute("return [...document.querySelectorAll('#me-row .ui-row-t, #me-row .ui-row-s')]"
                                          ".filter(e => e.scrollWidth > e.clientWidth).map(e => e.textContent);"), [])

        # The sidebar's "Add project…": a folder inside a repository adds
        # the repository, says so and shows its page.
        self.app.click("#side-add-project")
        pick_folder(self.app, "Add project", os.path.join(shop, "src"))
        self.app.wait_for("window.__toasts.includes('Added shop to your projects.')")
        self.app.wait_for(f"document.querySelector('#project-list [data-project]')?.dataset.project === {shop!r}")
        self.app.wait_for("document.title === 'Ondrel Code — shop'")
        self.assertEqual(self.app.execute(SHOWN_VIEW), ["view-project"])
        self.assertEqual(self.app.execute("return document.querySelector('#project-list [aria-current]')?.dataset.project;"), shop)
        self.assertEqual([p["root"] for p in self.stored_projects(1)], [shop])
        self.assertEqual(self.app.execute("return document.getElementById('view-project').getAttribute('aria-label');"), "shop")
        self.app.screenshot("web-shell-project-added")

        # Its + opens the composer in it; Browse lists its folders, a click
        # opens one and "Use" takes it.
        self.app.click("#project-list [data-project] .ui-iconbtn")
        self.app.wait_for(f"!document.getElementById('view-compose').hidden && document.getElementById('compose-folder').value === {shop!r}")
        self.app.click("#compose-browse")
        self.app.wait_for("!!document.querySelector('#dir-pop [data-dir=\"src\"]')")
        self.app.click("#dir-pop [data-dir='src']")
        self.app.wait_for("!!document.querySelector('#dir-pop [data-dir=\"lib\"]')")
        self.assertEqual(self.app.execute("return [...document.querySelectorAll('#dir-pop .dir-pop-crumb')].map(c => c.textContent);"),
                         ["~", "code", "shop", "src"])
        self.assertEqual(self.app.text("#dir-pop-use"), "Use src")
        self.app.screenshot("web-shell-folder-picker")
        self.app.click("#dir-pop-use")
        self.app.wait_for("!document.getElementById('dir-pop')")
        self.assertEqual(self.app.execute("return document.getElementById('compose-folder').value;"), os.path.join(shop, "src"))

        # The File menu of the window adds one the same way: a folder
        # outside git is a project of its own.
        self.press_in_window("F10", "Right", "Down", "Return")
        pick_folder(self.app, "Add project", notes)
        self.app.wait_for("window.__toasts.includes('Added notes to your projects.')")
        self.app.wait_for("document.querySelectorAll('#project-list [data-project]').length === 2")
        self.assertEqual([p["root"] for p in self.stored_projects(2)], [shop, notes])

        # "Open Project…" chooses among them.
        self.press_in_window("F10", "Right", "Down", "Down", "Return")
        self.app.wait_for("document.getElementById('pal-q')?.placeholder === 'Open a project…'")
        self.assertEqual(self.app.execute("return [...document.querySelectorAll('#pal-list .ui-palette-t')].map(e => e.textContent);"),
                         ["shop", "notes", "Add project…"])
        self.app.send_keys("#pal-q", "notes\ue007")
        self.app.wait_for("document.title === 'Ondrel Code — notes'")
        self.assertEqual(self.app.execute("return document.querySelector('#project-list [aria-current]')?.dataset.project;"), notes)

    def test_sidebar_separator_keeps_its_limits_and_remembers_the_width(self):
        key = ("const s = document.querySelector('.ui-sep[data-col=side]');"
               "for (let i = 0; i < arguments[1]; i++) s.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0], shiftKey: true, bubbles: true}));"
               "return [Number(s.getAttribute('aria-valuenow')), Number(s.getAttribute('aria-valuemax')),"
               "        JSON.parse(localStorage.getItem('cloud.panes.v1.main') || '{}').sidebar ?? null];")
        try:
            self.assertEqual(self.app.execute(key, "ArrowRight", 20), [400, 400, 400])
            self.assertEqual(self.app.execute("return document.getElementById('side').getBoundingClientRect().width;"), 400)
            self.assertEqual(self.app.execute(key, "Home", 1)[0::2], [200, 200])
        finally:
            self.app.execute("document.querySelector('.ui-sep[data-col=side]').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));")
        self.assertIsNone(self.app.execute("return localStorage.getItem('cloud.panes.v1.main');"))
        self.assertEqual(self.app.execute("return document.getElementById('side').getBoundingClientRect().width;"), 260)

    def resize(self, width):
        self.app._req("POST", self.app._s("/window/rect"), {"width": width, "height": 800})
        self.app.wait_for(f"innerWidth === {width}")
        # Let the page run its resize steps.
        self.app.execute_async("const done = arguments[arguments.length - 1];"
                               "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")

    def test_columns_share_the_room_and_keep_the_width_set(self):
        rect = self.app._req("GET", self.app._s("/window/rect"))["value"]
        sep = ("return ['side', 'insp'].map(c => document.querySelector(`.ui-sep[data-col=${c}]`))"
               ".map(s => [Number(s.getAttribute('aria-valuenow')), Number(s.getAttribute('aria-valuemax'))]);")
        try:
            self.resize(1000)
            # The panel keeps 360 px: the sidebar's 260 leave the inspector 364 at most.
            self.assertEqual(self.app.execute(sep)[1][1], 364)
            # Folded away, the sidebar takes no room.
            self.app.click("#tb-side")
            self.app.wait_for("document.getElementById('app').classList.contains('is-side-closed')")
            self.assertEqual(self.app.execute(sep)[1][1], 560)
            self.app.click("#tb-side")
            self.app.wait_for("!document.getElementById('app').classList.contains('is-side-closed')")
            self.assertEqual(self.app.execute(sep)[1][1], 364)
            # A width set shows within a narrower window and comes back when it widens.
            self.app.execute("document.querySelector('.ui-sep[data-col=side]').dispatchEvent("
                             "new KeyboardEvent('keydown', {key: 'End', bubbles: true}));")
            self.assertEqual(self.app.execute(sep)[0], [400, 400])
            self.resize(700)
            self.assertEqual(self.app.execute(sep)[0], [324, 324])
            self.resize(1000)
            self.assertEqual(self.app.execute(sep)[0], [400, 400])
        finally:
            self.app.execute("document.querySelector('.ui-sep[data-col=side]').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));")
            self.app._req("POST", self.app._s("/window/rect"), {"width": rect["width"], "height": rect["height"]})

    def test_narrow_window_shows_the_sidebar_as_a_drawer(self):
        rect = self.app._req("GET", self.app._s("/window/rect"))["value"]
        resize = self.resize
        try:
            resize(600)
            self.app.click("#tb-side")
            self.assertEqual(self.app.execute("return document.getElementById('tb-side').getAttribute('aria-expanded');"), "true")
            self.assertTrue(self.app.execute("return document.getElementById('side').contains(document.activeElement);"))
            self.assertTrue(self.app.execute("return document.getElementById('panel').inert;"))
            self.app.screenshot("web-shell-drawer")
            # A key that shows another view leaves the drawer open.
            self.app.key("ctrl+e")
            self.app.wait_for("!document.getElementById('view-overview').hidden")
            self.assertTrue(self.app.execute("return document.getElementById('app').classList.contains('is-drawer-open');"))
            # A row that navigates closes the drawer.
            self.app.click('#side-nav [data-view="log"]')
            self.assertEqual(self.app.execute(SHOWN_VIEW), ["view-log"])
            self.assertFalse(self.app.execute("return document.getElementById('app').classList.contains('is-drawer-open');"))
            self.assertFalse(self.app.execute("return document.getElementById('panel').inert;"))
            # Widening the window while the drawer is open closes it.
            self.app.click("#tb-side")
            resize(601)
            self.assertFalse(self.app.execute("return document.getElementById('app').classList.contains('is-drawer-open');"))
            self.assertEqual(self.app.execute("return document.getElementById('tb-side').getAttribute('aria-pressed');"), "true")
        finally:
            self.app._req("POST", self.app._s("/window/rect"), {"width": rect["width"], "height": rect["height"]})
