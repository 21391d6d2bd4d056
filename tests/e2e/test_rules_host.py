"""The Rules view for a project on an SSH host (a private sshd on loopback
reached as the alias "box", the application running as a throwaway account
that is also the host's account): a new rule is saved as a draft in the
host's project folder and read back from there, the team's list is not
asked for, and the same id again is refused with the core's sentence while
the form keeps what was typed. Runs only as root (it adds the account)."""
import json
import os
import subprocess
import unittest

import harness
import test_add_computer_account as account
import test_move_sheet as move
from test_rules_plans import click_action, set_value

@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class RulesOnHost(move.ClaudeAccountWorld):
    PREFIX = "ondrel-e2e-rules-host-"

    @classmethod
    def prepare(cls):
        cls.as_user(
            "set -e; mkdir -p ~/.ssh ~/src/app && chmod 700 ~/.ssh;"
            "ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519;"
            f"ssh-keyscan -p {cls.port} 127.0.0.1 > ~/.ssh/known_hosts 2>/dev/null")
        cls.write_alias(cls.port)
        with open(os.path.join(cls.home, ".ssh", "id_ed25519.pub")) as f, open(cls.authorized, "w") as out:
            out.write(f.read())
        cls.finish_home()
        cls.project = os.path.join(cls.home, "src", "app")
        workspace = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "workspace.json")
        with open(workspace, "w") as f:
            json.dump({"version": 1, "onboarded": True,
                       "projects": [{"root": cls.project, "name": "app", "host": "box"}]}, f)
        subprocess.run(["chown", f"{cls.user}:", workspace], check=True)
        return None

    def test_a_draft_is_written_and_read_back_on_the_host(self):
        app = self.app
        app.execute("document.querySelector(\"#side [data-go='rules']\").click();")
        app.wait_for("(document.querySelector('#view-rules')?.textContent || '').includes('No decision is recorded')",
                     timeout=120)
        self.assertIn("The team's list is read for projects on this computer.", app.text_content("#view-rules"))
        self.assertIn("Plans are published from projects on this computer.", app.text_content("#view-rules"))

        js_click = "document.querySelector(\"[data-rl-act='new-rule']\").click();"
        app.execute(js_click)
        app.wait_for("!!document.querySelector('#rl-d-title')")
        set_value(app, "#rl-d-title", "Builds run on the host")
        set_value(app, "#rl-d-statement", "Run the build on Box, not here.")
        click_action(app, "save")
        path = ".ondrel/decisions/drafts/dec-builds-run-on-the-host.toml"
        app.wait_for(harness.toast_shown(f"Draft saved in {path}. It reaches your team once it is in the repository."),
                     timeout=90)
        with open(os.path.join(self.project, path)) as f:
            text = f.read()
        self.assertTrue(text.startswith('id = "dec-builds-run-on-the-host"\n'))
        app.wait_for("(document.querySelector('#rl-drafts')?.textContent || '').includes('Builds run on the host')",
                     timeout=90)

        app.execute(js_click)
        app.wait_for("!!document.querySelector('#rl-d-title')")
        set_value(app, "#rl-d-title", "Builds run on the host")
        set_value(app, "#rl-d-statement", "Another text.")
        click_action(app, "save")
        sentence = f"{path} is already there. Pick another id."
        app.wait_for(f"document.querySelector('#rl-d-note')?.textContent === {json.dumps(sentence)}", timeout=90)
        self.assertEqual(app.execute("return document.querySelector('#rl-d-statement').value;"), "Another text.")
        with open(os.path.join(self.project, path)) as f:
            self.assertEqual(f.read(), text)
        app.screenshot("rules-host-draft")
        click_action(app, "cancel")


if __name__ == "__main__":
    unittest.main()
