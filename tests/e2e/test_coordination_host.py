"""Who works on what for a project that runs on an SSH host (a private sshd
on loopback reached as the alias "box", the application running as a
throwaway account that is also the host's account, the companion stand-in
on the host): the Messages view's "Agent notes" shows the diaries kept on
the host for the project's folder there. Runs only as root (it adds the
account)."""
import json
import os
import unittest

import test_add_computer_account as account
import test_host_session as host
import test_leases as local


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class CoordinationOnHost(host.HostSession):
    PREFIX = "ondrel-e2e-coord-host-"
    SCRIPT = [{"text": "unused"}]
    test_claude_code_on_the_host_from_the_composer = None

    @classmethod
    def prepare(cls):
        super().prepare()
        data = os.path.join(cls.home, ".ondrel")
        os.makedirs(os.path.join(data, "agents", "diaries"), exist_ok=True)
        # The host's Ondrel keeps its data in ~/.ondrel: it has written there.
        with open(os.path.join(data, "stats.json"), "w") as f:
            f.write("{}\n")
        with open(os.path.join(data, "standin-scenario.json"), "w") as f:
            json.dump({"routes": []}, f)
        # The host's agent names the folder in full.
        with open(os.path.join(data, "agents", "diaries", "ann.json"), "w") as f:
            json.dump(local.diary("claude-7", os.path.join(cls.home, "src", "app"), "2025-03-02T10:00:00Z",
                                  [("discovery", "The build needs the host's toolchain.")]), f)
        # A project of this computer that runs on the host, in ~/src/app.
        cls.local_root = os.path.join(cls.home, "work", "app")
        os.makedirs(cls.local_root, exist_ok=True)
        workspace = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "workspace.json")
        with open(workspace, "w") as f:
            json.dump({"version": 1, "onboarded": True,
                       "projects": [{"root": cls.local_root, "name": "app", "runsOn": "box", "remoteRoot": "~/src/app"}]}, f)
        os.system(f"chown -R {cls.user}: {data} {cls.local_root} {workspace}")
        return None

    def open_pane(self, key):
        self.app.execute(f"document.querySelector('[data-conv=\"{key}\"]').click();")
        self.app.wait_for(f"!!document.querySelector('#coord-{key}-pane')")

    def test_notes_on_the_host(self):
        app = self.app
        app.execute("document.querySelector('#side-nav [data-view=\"bus\"]').click();")
        app.wait_for("!!document.querySelector('#coord-rows')", timeout=90)

        # The notes the host's agent kept for that folder.
        self.open_pane("diaries")
        app.wait_for("!!document.querySelector('#coord-diaries .coord-title')", timeout=120)
        self.assertEqual(app.text_content("#coord-diaries .coord-title"), "claude-7")
        self.assertIn("Found: The build needs the host's toolchain.", app.text_content("#coord-diaries .coord-meta"))
        app.screenshot("coord-host-notes")


if __name__ == "__main__":
    unittest.main()
