"""The Computers card in Settings › Remote computers against the companion
stand-in's daemon: the team's computers with their states, stopping one
after its dialog, starting it again after the cost dialog (the same request
id goes twice, the second with "yes")."""
import json
import os
import unittest

import harness
from base import StandinWorld

STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")
BASE = "/v1/local/cloud/computers"


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class ComputersCardTest(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-computers-")
        routes = [{"kind": "cloud.computers", "method": "GET", "path": BASE}]
        for path in (BASE, BASE + "/{id}/start", BASE + "/{id}/stop"):
            routes.append({"kind": "cloud.computer.ack", "method": "POST", "path": path})
        cls.write_standin_scenario({
            "routes": routes,
            "computer_price": 0.75,
            "computer_balance": 4.5,
            "computers": [
                {"id": "cmp_team", "name": "teambox", "state": "running", "role": "general",
                 "scope": {"kind": "team", "team": "acme"}, "price": {"usd_per_hour": 0.75}},
                {"id": "cmp_old", "name": "oldbox", "state": "deleted", "role": "general"},
            ],
        })
        cls.start_standin_app()

    def posts(self):
        out = []
        try:
            with open(os.path.join(self.data, "standin.log")) as f:
                for line in f:
                    e = json.loads(line).get("computers")
                    if e and e["method"] == "POST":
                        out.append(e)
        except FileNotFoundError:
            pass
        return out

    def row_state(self, cid, state, timeout=40):
        self.app.wait_for(f"document.querySelector('#computers [data-computer-id=\"{cid}\"]')"
                          f"?.dataset.computerState === {json.dumps(state)}", timeout=timeout)

    def press(self, css):
        self.app.wait_for(f"!!document.querySelector({json.dumps(css)}) && !document.querySelector({json.dumps(css)}).disabled",
                          timeout=40)
        self.app.execute("document.querySelector(arguments[0]).click();", css)

    def dialog(self, title):
        self.app.wait_for(f"document.querySelector('.ui-dialog')?.textContent.includes({json.dumps(title)})", timeout=40)
        return self.app.text_content(".ui-dialog")

    def test_stop_start_and_create(self):
        app = self.app
        app.open_settings_tab("hosts")
        self.row_state("cmp_team", "running", timeout=60)
        card = app.text_content("#computers")
        self.assertIn("teambox", card)
        self.assertIn("Team", card)
        self.assertNotIn("oldbox", card)
        self.assertIn("Price: $0.75 per hour.", card)
        self.assertNotIn("New computer", card)  # no scope known: a listed computer takes the one place
        app.screenshot("computers-card")

        self.press('#computers [data-computers="stop"][data-id="cmp_team"]')
        text = self.dialog("Stop teambox?")
        self.assertIn("The disk is kept.", text)
        app.execute("document.querySelector('.ui-dialog [data-action=\"yes\"]').click();")
        self.row_state("cmp_team", "stopped")
        self.assertEqual([p["path"] for p in self.posts()], [BASE + "/cmp_team/stop"])

        self.press('#computers [data-computers="start"][data-id="cmp_team"]')
        text = self.dialog("Start teambox?")
        self.assertIn("Billed from the first minute, from your top-up balance ($4.50 left). Price: $0.75 per hour.", text)
        app.screenshot("computers-cost-dialog")
        app.execute("document.querySelector('.ui-dialog [data-action=\"yes\"]').click();")
        self.row_state("cmp_team", "running")
        starts = [p for p in self.posts() if p["path"].endswith("/start")]
        self.assertEqual(len(starts), 2)
        first, second = (json.loads(p["body"]) if isinstance(p["body"], str) else p["body"] for p in starts)
        self.assertEqual(first["request_id"], second["request_id"])
        self.assertTrue(second.get("yes"))
        self.assertNotIn("data-unconfirmed", app.execute("return document.querySelector('#computers').outerHTML;"))


if __name__ == "__main__":
    unittest.main()
