import os
import unittest

import harness


class _Display:
    @property
    def name(self):
        return os.environ["ONDREL_E2E_DISPLAY"]


class AppTestCase(unittest.TestCase):
    """Starts one application per test class; tests share it."""

    app_env = None

    @classmethod
    def setUpClass(cls):
        cls.app = harness.App(_Display(), env=cls.app_env)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()


# The ids of the views the frame shows.
SHOWN_VIEW = "return [...document.querySelectorAll('#panel > section.view')].filter(s => !s.hidden).map(s => s.id);"


class BootedTestCase(AppTestCase):
    """Each test starts once the interface has finished its boot."""

    def setUp(self):
        self.app.wait_for("document.documentElement.dataset.booted === '1'")


def start_claude_world(cls, script, prefix):
    """For a test class: a temporary folder, the scripted model server with
    `script` and a Claude Code home that uses it (one retry at most), each
    cleaned up after the class in reverse order, also when a later step of
    the set-up fails."""
    import shutil
    import sys
    import tempfile

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
    import rig

    cls.tmp = tempfile.mkdtemp(prefix=prefix)
    cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
    cls.model = rig.start_model(script, cls.tmp)
    cls.addClassCleanup(cls.model.stop)
    cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
    cls.addClassCleanup(cls.home.close)
