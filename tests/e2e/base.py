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
