"""The guide for agents: written at start as agent-help.md (the same text
the `agent-help` mode prints), copied from Settings › Help & privacy and
shown in its dialog with the command to read it again."""
import os
import subprocess
import unittest

from base import BootedTestCase
import harness

STUB_CLIPBOARD = ("Object.defineProperty(navigator, 'clipboard', {configurable: true,"
                  " value: {writeText: async (t) => { window.__copied = t; }}});")


class AgentHelpTest(BootedTestCase):
    def toast(self, words):
        self.app.wait_for(harness.toast_shown(words), timeout=20)

    def test_the_file_the_mode_and_the_dialog_agree(self):
        app = self.app
        path = os.path.join(app.data_dir, "agent-help.md")
        with open(path) as f:
            written = f.read()
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        printed = subprocess.run([harness.APP, "agent-help"], capture_output=True, text=True, timeout=60,
                                 env={**os.environ, "HOME": app.home, "XDG_DATA_HOME": app.data_home})
        self.assertEqual(printed.returncode, 0, printed.stderr)
        self.assertEqual(printed.stdout, written)

        app.execute(STUB_CLIPBOARD)
        app.open_settings_tab("help")
        app.click("#help-agents-copy")
        self.toast("Guide for agents copied")
        self.assertEqual(app.execute("return window.__copied;"), written)

        app.click("#help-agents-open")
        app.wait_for("document.querySelector('.ui-dialog h2')?.textContent === 'Help for agents'")
        version = written.split(" ", 3)[2].rstrip(":")
        subs = app.execute("return [...document.querySelectorAll('.help-guide-sub')].map(e => e.textContent);")
        self.assertEqual(subs, [path, f"Version {version} · {path}"])
        command = app.execute("return document.getElementById('help-agents-cmd').textContent;")
        self.assertEqual(command, f'"{os.path.realpath(harness.APP)}" agent-help')
        self.assertIn(f"read it again with `{command}`", written)
        heads = app.execute("return [...document.querySelectorAll('.help-guide-md h3')].map(e => e.textContent);")
        self.assertEqual([h.split(" (")[0] for h in heads],
                         ["Connect", "Commands", "Tools", "Who may call what", "Files", "Settings"])
        self.assertGreater(app.execute("return document.querySelectorAll('.help-guide-md table tbody tr').length;"), 20)
        app.screenshot("agent-help")

        app.click("#help-agents-cmd-copy")
        self.toast("Command copied")
        self.assertEqual(app.execute("return window.__copied;"), command)
        app.click(".ui-dialog [data-action='copy']")
        self.toast("Guide for agents copied")
        self.assertTrue(app.execute("return !!document.querySelector('.ui-dialog');"), "the dialog stays open")
        app.key("Escape")
        app.wait_for("!document.querySelector('.ui-dialog')")

        # The tab's first steps open the getting-started view, like the Help menu.
        titles = app.execute("return [...document.querySelectorAll('.ui-card-h h3')].map(e => e.textContent.trim());")
        sections = [t for t in titles if t in ("Getting started", "Contact", "For agents", "Privacy")]
        self.assertEqual(sections, ["Getting started", "Contact", "For agents", "Privacy"])
        app.click("#help-start-open")
        app.wait_for("document.getElementById('app').dataset.view === 'compose'")


if __name__ == "__main__":
    unittest.main()
