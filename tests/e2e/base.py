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
