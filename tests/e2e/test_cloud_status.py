"""This computer's cloud account in Settings › Account against the companion
stand-in: the rows of a connected team account (with cloud text escaped),
the metrics switch (on, then a refusal shown as an error notice), and
"Sign out…" (cancel calls nothing; confirming signs out and the section
turns to "Not connected"); and with the stand-in as installed, without a
scripted account: after signing out neither Settings nor the account menu
offers to sign out again, and connecting offers it back."""
import json
import os
import time
import unittest

from base import StandinWorld

ACCOUNT = {
    "available": True, "connected": True,
    "org": {"name": "Rockets <b>HQ</b>", "slug": "rockets"},
    "instance": {"label": "ada-box.local", "id": "inst-7"},
    "plan": "team", "rights": [], "url": "https://cloud.example",
    "web_url": "https://cloud.example/o/rockets",
    "metrics_v2": {"sharing": {"state": "off"}},
}


class CloudAccountTest(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-cloud-")
        cls.write_standin_scenario({"routes": [], "cloud_account": ACCOUNT})
        cls.start_standin_app()

    def runs(self, *head):
        out = []
        try:
            with open(os.path.join(self.data, "standin.log")) as f:
                for line in f:
                    e = json.loads(line)
                    if e.get("argv", [])[:len(head)] == list(head):
                        out.append(e)
        except FileNotFoundError:
            pass
        return out

    def rows(self):
        return self.app.text_content("#cloud-account")

    def test_1_connected_rows_and_metrics_switch(self):
        self.app.open_settings_tab("account")
        self.app.wait_for("document.querySelector('#cloud-account')?.textContent.includes('Computer metrics')", timeout=40)
        text = self.rows()
        self.assertIn("Rockets <b>HQ</b>", text)  # shown as text, not markup
        self.assertIsNone(self.app.execute("return document.querySelector('#cloud-account b');"))
        self.assertIn("ada-box", text)
        self.assertIn("Not shared from this computer.", text)
        self.assertIn("Open in Ondrel", text)

        # The account cards redraw as late reads land; a click on a card being replaced is lost.
        self.app.click_until("#ca-metrics", "document.querySelector('#ca-metrics')?.getAttribute('aria-checked') === 'true'",
                             timeout=12, attempts=4)
        self.assertIn("Shared from this computer.", self.rows())
        self.assertEqual(len(self.runs("config", "set", "cloud.metrics_upload", "true")), 1)

        scenario = {"routes": [], "cloud_account": ACCOUNT, "metrics_set": {"out": "Saved.\n"}}
        self.write_standin_scenario(scenario)
        self.app.wait_for("!document.querySelector('#ca-metrics')?.disabled")
        self.app.click_until("#ca-metrics", "document.body.textContent.includes('Ondrel did not change host metrics on this computer.')",
                             timeout=12, attempts=4)
        self.write_standin_scenario({"routes": [], "cloud_account": ACCOUNT})

    def test_2_sign_out(self):
        self.app.open_settings_tab("account")
        self.app.wait_for("!!document.querySelector('#ca-signout-btn')", timeout=40)
        self.app.click("#ca-signout-btn")
        self.app.wait_for("document.querySelector('.ui-dialog')?.textContent.includes('Sign out of Ondrel?')")
        self.assertIn("This computer signs out of Rockets <b>HQ</b> and frees its place in the team.",
                      self.app.text_content(".ui-dialog"))
        self.app.click(".ui-dialog [data-action='cancel']")
        self.app.wait_for("!document.querySelector('.ui-dialog')")
        time.sleep(0.5)
        self.assertEqual(self.runs("cloud", "disconnect"), [])

        # The account tab redraws when its cards' reads come back; a click on
        # the button being replaced is made again.
        self.app.click_until("#ca-signout-btn", "!!document.querySelector(\".ui-dialog [data-action='go']\")",
                             timeout=6, attempts=5)
        self.app.click(".ui-dialog [data-action='go']")
        self.app.wait_for("document.body.textContent.includes('Signed out. Sign in with the same account or another one.')",
                          timeout=60)
        self.app.wait_for("document.querySelector('#cloud-account')?.textContent.includes('Not connected')", timeout=40)
        self.assertEqual(len(self.runs("cloud", "disconnect")), 1)


class SignedOutTest(StandinWorld, unittest.TestCase):
    """The stand-in without a scripted account, as a person installs it."""

    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-signedout-")
        cls.write_standin_scenario({"routes": []})
        cls.start_standin_app()

    def menu(self):
        """The account menu's entries, opened and closed with the pointer."""
        app = self.app
        app.click("#side-acct")
        app.wait_for("!!document.querySelector('.ui-menu')")
        items = app.execute("return [...document.querySelectorAll('.ui-menu .ui-menu-i')].map(e => e.textContent);")
        app.key("Escape")
        app.wait_for("!document.querySelector('.ui-menu')")
        return items

    def card(self):
        return self.app.text_content("#cloud-account")

    def test_sign_out_is_offered_only_while_signed_in(self):
        app = self.app
        app.open_settings_tab("account")
        app.wait_for("!!document.querySelector('#ca-signout-btn')", timeout=40)
        self.assertIn("Add a team…", self.menu())
        app.click_until("#ca-signout-btn", "!!document.querySelector(\".ui-dialog [data-action='go']\")",
                        timeout=6, attempts=5)
        app.click(".ui-dialog [data-action='go']")
        app.wait_for("document.body.textContent.includes('Signed out. Sign in with the same account or another one.')",
                     timeout=60)
        # Signed out: the section says so and offers to connect, not to sign out.
        app.wait_for("document.querySelector('#cloud-account')?.textContent.includes('Not connected')", timeout=40)
        app.wait_for("document.querySelector('#side-acct .side-acct-s')?.textContent === 'Not connected'", timeout=40)
        self.assertNotIn("Sign out", self.card())
        self.assertTrue(app.execute("return !!document.querySelector('#ca-connect-btn');"))
        items = self.menu()
        self.assertIn("This computer is not connected to a team yet.", items)
        self.assertIn("Connect this computer…", items)
        self.assertFalse([i for i in items if "Sign out" in i or "Add a team" in i], items)
        app.screenshot("cloud-signed-out")


if __name__ == "__main__":
    unittest.main()
