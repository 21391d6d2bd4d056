"""Settings › Ondrel › "Savings" and "Receipts" against the companion
stand-in: today's savings and the savings and spend report, the chain check
(the stand-in's savings ledger is broken) and the receipts export into a
folder picked in the native folder picker."""
import datetime
import hashlib
import os
import unittest

from base import STANDIN_DIR, StandinWorld, pick_folder

CLI = ["cli"]


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class EvidenceGroups(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-evidence-")
        cls.exports = os.path.join(cls.home, "exports")
        os.makedirs(cls.exports)
        cls.today = datetime.date.today().isoformat()
        verbs = {
            "gain": [{"verb": "daily", "via": CLI}, {"verb": "by-project", "via": CLI}],
            "spend": [{"verb": "by-project", "via": CLI}],
            "evidence": [{"verb": "export", "via": CLI}],
            "audit": [{"verb": "verify", "via": CLI}],
            "ledger": [{"verb": "verify", "via": CLI}],
        }
        cls.write_standin_scenario({
            "commands": verbs,
            "cli_commands": verbs,
            "gain": {"kind": "gain.daily", "days": [
                {"date": "2020-01-01", "input_tokens": 10, "tokens_saved": 4, "commands": 2, "saved_usd": 0.01},
                {"date": cls.today, "input_tokens": 40000, "tokens_saved": 12500, "commands": 1234,
                 "saved_usd": 0.25},
            ]},
            "gain_projects": {"kind": "gain.projects", "projects": [
                {"project_root": "/srv/code/web", "project_key": "k1", "tokens_saved": 9000}]},
            "spend_cli": {"json": {"available": True, "total_usd": 3.5, "per_model": [
                {"model": "small", "requests": 1, "cost_usd": 0.5},
                {"model": "big", "requests": 4, "cost_usd": 3, "pricing_estimated": True}]}},
            "spend_projects": {"kind": "spend.projects", "projects": [{"project_key": "k1", "cost_usd": 1.25}]},
            "savings_verify": {"kind": "ledger.verify", "valid": False, "total": 3, "first_invalid_at": 2},
        })
        cls.start_standin_app()

    def setUp(self):
        self.note_toasts()
        self.app.open_settings_tab("ondrel")

    def row_has(self, row, words, timeout=60):
        self.app.wait_for(f"document.querySelector('#{row}')?.textContent.includes({words!r})", timeout=timeout)

    def test_savings_group(self):
        app = self.app
        self.row_has("ev-today", "13K · 31% of 40K")
        self.assertIn("on this computer today, over 1,234 calls.", app.text_content("#ev-today"))
        self.assertIn("$0.25", app.text_content("#ev-today-usd"))
        self.row_has("ev-total", "over 9 calls: 30% of the input tokens. Worth $0.42.")
        cost = app.text_content("#ev-cost")
        self.assertIn("Measured by the Ondrel proxy. big $3.00 (estimated), small $0.50.", cost)
        self.assertIn("$3.50", cost)
        days = app.execute("return [...document.querySelectorAll('#ev-days li')].map(l => l.textContent);")
        self.assertEqual(days, [f"{self.today}: 13k saved, 1,234 calls, $0.25", "2020-01-01: 4 saved, 2 calls, $0.01"])
        self.assertIn("web: 9.0k saved, $1.25 spent", app.text_content("#ev-projects"))
        self.assertIn("Ondrel does not report savings per agent.", app.text_content("#ev-agents"))
        app.execute("document.getElementById('ev').scrollIntoView();")
        app.screenshot("evidence-savings")

    def test_receipts_check_and_export(self):
        app = self.app
        # Clicked again should a redraw of the section take the click.
        app.click_until("#ev-check:not([disabled])",
                        "window.__toasts.some(t => t.includes('Checked: a chain is broken. See Receipts.'))",
                        timeout=30, ready="!!document.querySelector('#ev-check:not([disabled])')", in_page=True)
        self.row_has("ev-receipts", "Checked with ondrel audit verify and savings verify.")
        self.row_has("ev-audit", "Intact")
        self.assertIn("2 entries. Checked just now.", app.text_content("#ev-audit"))
        self.row_has("ev-ledger", "The chain is broken at entry 2: an entry was changed or removed after it was "
                                  "written. 3 entries.")
        app.execute("document.getElementById('ev-receipts').scrollIntoView();")
        app.screenshot("evidence-receipts-checked")

        app.click("#ev-export")
        pick_folder(app, "Export Ondrel receipts into…", self.exports)
        self.toast("Receipts written to ondrel-evidence-", timeout=60)
        self.row_has("ev-written", "2 files, each with its SHA-256.")
        app.wait_for("document.querySelector('#ev-export')?.textContent === 'Export…'")
        written = os.listdir(self.exports)
        self.assertEqual(len(written), 1)
        self.assertRegex(written[0], r"^ondrel-evidence-\d{4}-\d{2}-\d{2}-\d{6}$")
        folder = os.path.join(self.exports, written[0])
        self.assertIn(folder, app.text_content("#ev-written"))
        self.assertEqual(sorted(os.listdir(folder)), ["audit.jsonl", "ledger.jsonl"])
        # The answer carries each file's size and digest, and nothing else.
        again = app.invoke("qv_export", {"parent": self.exports, "name": written[0]})
        self.assertEqual(again, {"err": f"{folder} exists already."})
        answer = app.invoke("qv_export", {"parent": self.exports, "name": written[0] + "-2"})["ok"]
        for row in answer["files"]:
            with open(os.path.join(answer["output"], row["path"]), "rb") as f:
                body = f.read()
            self.assertEqual(row, {"path": row["path"], "bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()})
        app.screenshot("evidence-exported")


if __name__ == "__main__":
    unittest.main()
