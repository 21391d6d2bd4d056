"""The Ondrel card in a session's details, against the stand-in `ondrel`:
a pinned file's controls open at its "Change…" button with "View" and
"Priority" as submenus, lifting the pin names the whole folder, and a
checkpoint's changes show under it and hide again."""
import os
import time
import unittest

from base import STANDIN_DIR, StandinWorld

CARD = "#ctx-card"
MENU = ".ui-menu.is-actions:not(.is-sub)"
SUB = ".ui-menu.is-actions.is-sub"
KINDS = ["session.context", "session.cost", "session.value", "overlays.list", "checkpoints.list",
         "overlays.removed", "task.trace"]


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class ContextCard(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-ctx-")
        cls.folder = os.path.join(cls.home, "notes")
        os.makedirs(os.path.join(cls.folder, "src"))
        # Every read and action goes through the stand-in's command line.
        cls.write_standin_scenario({"daemon_no_start": True, "capabilities_cli": {"json": {"kinds": KINDS}}})
        cls.start_standin_app()
        app = cls.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = 'Tidy the notes';", cls.folder)
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        cls.sid = app.wait_for("document.querySelector('#side-sessions [data-session]')?.dataset.session", timeout=30)
        app.open_session(cls.sid)
        app.wait_for(f"!!document.querySelector('{CARD} [data-ctx-change]') && !!document.querySelector('{CARD} [data-ctx-diff]')",
                     timeout=60)

    def labels(self, css):
        return self.app.execute(
            f"return [...document.querySelectorAll('{css} .ui-menu-i')].map(b => [b.querySelector('.ui-menu-l').firstChild.textContent,"
            " b.querySelector('.ui-menu-n')?.textContent ?? null, b.getAttribute('aria-haspopup')]);")

    def test_file_controls(self):
        app = self.app
        self.note_toasts()
        app.pointer_click(f"{CARD} [data-ctx-change]")
        # The click that opened it does not close it again.
        time.sleep(0.5)
        app.wait_for(f"!!document.querySelector('{MENU}')", timeout=10)
        items = self.labels(MENU)
        self.assertEqual(items[0], ["Unpin in Ondrel", "Pinned in notes", None])
        self.assertEqual(items[2], ["View", "Auto", "menu"])
        self.assertEqual(items[3], ["Priority", None, "menu"])
        app.execute(f"[...document.querySelectorAll('{MENU} .ui-menu-i')][3].focus();")
        app.key("Right")
        app.wait_for(f"!!document.querySelector('{SUB}')", timeout=10)
        self.assertEqual([i[0] for i in self.labels(SUB)], ["High", "Normal", "Low"])
        app.screenshot("context-card-priority-submenu")
        # Escape goes back to the file's controls, not out of them.
        app.key("Escape")
        app.wait_for(f"!document.querySelector('{SUB}') && !!document.querySelector('{MENU}')", timeout=10)
        app.execute(f"document.querySelector('{MENU} .ui-menu-i').click();")
        self.toast(f"main.rs: unpinned in {self.folder}.")

    def test_checkpoint_changes_show_and_hide(self):
        app = self.app
        app.click(f"{CARD} [data-ctx-diff]")
        shown = f"document.querySelector('{CARD} .ctx-diff')?.textContent"
        app.wait_for(f"!!{shown} && {shown} !== 'Loading…'", timeout=30)
        self.assertEqual(app.execute(f"return {shown};").strip(), "done ctx_checkpoint diff")
        self.assertEqual(app.text_content(f"{CARD} [data-ctx-diff]").strip(), "Hide")
        app.click(f"{CARD} [data-ctx-diff]")
        app.wait_for(f"!document.querySelector('{CARD} .ctx-diff')", timeout=10)


if __name__ == "__main__":
    unittest.main()
