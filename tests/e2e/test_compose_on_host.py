"""The new-session composer with a remote computer as the default, with the
application running as a throwaway account that is also the host's
account (a private sshd on loopback, reached as the alias "box"): the
composer starts on the default computer in the project's folder there;
"Runs on" switched picks a folder of the computer it names; a folder the
host's sessions cannot use is refused in the composer, without a row; a
selected session on the host gives its folder and its computer. Runs only
as root (it adds the account)."""
import json
import os
import subprocess
import unittest

import test_add_computer_account as account
import test_move_sheet as move


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class ComposeOnHost(move.ClaudeAccountWorld):
    PREFIX = "ondrel-e2e-compose-host-"
    SCRIPT = []

    @classmethod
    def prepare(cls):
        cls.host_account()
        cls.project = os.path.join(cls.home, "Documents", "Privat", "Projects", "app")
        cls.as_user(f"set -e; mkdir -p {cls.project} ~/src/app/lib")
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        # Box was the first computer added: it is the default.
        with open(os.path.join(data, "remote-hosts.json"), "w") as f:
            json.dump({"hosts": [{"alias": "box", "label": "Box"}], "default": "box"}, f)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project}],
                       "recentCwds": [cls.project]}, f)
        subprocess.run(["chown", "-R", f"{cls.user}:", data], check=True)
        return None

    def open_composer(self):
        app = self.app
        app.pointer_click("#side-compose")
        app.wait_for("!document.getElementById('view-compose').hidden")
        app.wait_for("!!document.querySelector('#compose-host .is-on')", timeout=30)

    def place(self):
        return self.app.execute("return [document.querySelector('#compose-host .is-on')?.dataset.id,"
                                " document.getElementById('compose-folder').value];")

    def wait_place(self, host, folder):
        self.app.wait_for("(() => { const on = document.querySelector('#compose-host .is-on')?.dataset.id;"
                          " return on === arguments[0] && document.getElementById('compose-folder').value === arguments[1];"
                          " })()".replace("arguments[0]", json.dumps(host)).replace("arguments[1]", json.dumps(folder)),
                          timeout=30)

    def type_folder(self, folder):
        """Types the folder into the folder field, as a person does."""
        app = self.app
        app.pointer_click("#compose-folder")
        app.key("ctrl+a")
        wid = app.window_id()
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=app.env, check=False)
        subprocess.run(["xdotool", "type", "--delay", "20", folder], env=app.env, check=True)
        app.wait_for(f"document.getElementById('compose-folder').value === {json.dumps(folder)}")

    def rows(self):
        return self.app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')]"
                                ".map(e => e.dataset.session);")

    def test_the_composer_starts_on_the_default_computer_in_a_folder_of_it(self):
        app = self.app
        self.open_composer()
        # The default computer, in the project's folder there.
        self.wait_place("box", "~/src/app")
        # This computer gets the project's folder here, and back on Box its
        # folder there again.
        app.pointer_click("#compose-host [data-id='local']")
        self.wait_place("local", self.project)
        app.pointer_click("#compose-host [data-id='box']")
        self.wait_place("box", "~/src/app")
        app.screenshot("compose-host-default")

        # Folders Box's sessions cannot use are refused here, without a row.
        app.pointer_click("#compose-agent [data-id='shell']")
        for folder, said in (
                ("~/work/app", "~/work/app is not a folder on Box, so the session was not started."),
                ("~/src/app/missing", "~/src/app/missing is not a folder on Box, so the session was not started.")):
            self.type_folder(folder)
            app.pointer_click("#compose-start")
            app.wait_for("!document.getElementById('compose-error').hidden", timeout=60)
            self.assertEqual(app.text("#compose-error"), said)
            self.assertEqual(self.rows(), [])
            self.assertFalse(app.execute("return document.getElementById('view-compose').hidden;"))

        # A folder that is there starts a shell there.
        self.type_folder("~/src/app/lib")
        app.pointer_click("#compose-start")
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Shell · running')",
                     timeout=90)
        self.assertEqual(app.execute("return document.querySelector('#sess-head .sess-cwd')?.textContent;"),
                         "box: ~/src/app/lib")

        # With it selected, the composer takes its folder and its computer.
        self.open_composer()
        self.wait_place("box", "~/src/app/lib")
        app.screenshot("compose-host-selected")


if __name__ == "__main__":
    unittest.main()
