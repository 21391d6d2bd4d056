"""The janitor's tidying of the sidebar's folders in the real window, with
its interval made short by the test (the local storage key the janitor
reads) and the companion stand-in and an empty agent registry read well: an automatic
folder that has been empty for two hours goes at the second pass, while an
automatic folder that holds a session and a folder the person made stay,
in the sidebar and in the saved workspace."""
import json
import os
import time
import unittest

import harness
from base import StandinWorld, saved_workspace

STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")
SESSION = "0d9b3c1e-2f4a-4b5c-8d6e-7f8091a2b3c4"


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class JanitorFoldersTest(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-janitor-")
        cls.write_standin_scenario({"routes": []})
        # The companion's agent registry, empty: this computer reads well.
        agents = os.path.join(cls.home, ".local", "share", "ondrel", "agents")
        os.makedirs(agents)
        with open(os.path.join(agents, "registry.json"), "w") as f:
            json.dump({"agents": [], "scratchpad": []}, f)
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        two_hours_ago = int(time.time() * 1000) - 2 * 3600 * 1000
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({
                "version": 1, "onboarded": True,
                "sessions": [{"id": SESSION, "name": "Worker", "kind": "shell", "cwd": cls.home}],
                "folders": [
                    {"id": "f-old", "name": "Fix the login", "auto": True, "emptySince": two_hours_ago},
                    {"id": "f-busy", "name": "Ship it", "auto": True},
                    {"id": "f-mine", "name": "Mine"},
                ],
                "assign": {SESSION: "f-busy"},
                "foldersPlaced": True, "taskFoldersFiled": True,
            }, f)
        cls.start_standin_app()

    def folders_shown(self):
        return self.app.execute("return [...document.querySelectorAll('#side-sessions [data-folder]')]"
                                ".map(e => e.dataset.folder).filter((v, i, a) => a.indexOf(v) === i);")

    def test_an_empty_automatic_folder_goes(self):
        app = self.app
        app.wait_for("!!document.querySelector('#side-sessions [data-folder=\"f-old\"]')", timeout=30)
        # Passes every two seconds from the next boot on.
        app.reload("localStorage.setItem('ondrel.janitorMs', '2000');")
        doc = saved_workspace(self, app, lambda d: [f["id"] for f in d.get("folders", [])] == ["f-busy", "f-mine"],
                              timeout=60)
        self.assertEqual(doc["assign"], {SESSION: "f-busy"})
        app.wait_for("!document.querySelector('#side-sessions [data-folder=\"f-old\"]')", timeout=30)
        self.assertEqual(sorted(self.folders_shown()), ["f-busy", "f-mine"])
        app.execute("localStorage.removeItem('ondrel.janitorMs');")


if __name__ == "__main__":
    unittest.main()
