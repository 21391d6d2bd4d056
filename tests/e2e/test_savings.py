"""The savings month report in Settings › Ondrel against the companion
stand-in's daily figures: the "Saved in <month>" card, its export into
~/Downloads (the digest recomputed here from the exported body), and the
crash-report switch in Settings › Help & privacy."""
import datetime
import hashlib
import json
import os
import unittest

from base import STANDIN_DIR, StandinWorld

MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class SavingsCard(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-savings-")
        os.makedirs(os.path.join(cls.home, "Downloads"))
        today = datetime.date.today()
        cls.month = today.strftime("%Y-%m")
        cls.label = f"{MONTHS[today.month - 1]} {today.year}"
        first = today.replace(day=1)
        # The verbs offered through the command line, in the daemon's
        # capabilities and in `ondrel capabilities --json`.
        verbs = {"gain": [{"verb": "daily", "via": ["cli"]}],
                 "report": [{"verb": "sign", "via": ["cli"]}, {"verb": "verify", "via": ["cli"]}]}
        cls.write_standin_scenario({
            "commands": verbs,
            "cli_commands": verbs,
            "gain": {"kind": "gain.daily", "days": [
                {"date": first.isoformat(), "input_tokens": 40000, "tokens_saved": 12500, "commands": 1234,
                 "saved_usd": 0.125},
                {"date": (first - datetime.timedelta(days=1)).isoformat(), "input_tokens": 9, "tokens_saved": 9},
            ]},
        })
        cls.start_standin_app()

    def setUp(self):
        self.note_toasts()

    def test_card_and_export(self):
        app = self.app
        app.open_settings_tab("ondrel")
        app.wait_for(f"document.querySelector('#sv-saved')?.textContent.includes({('Saved in ' + self.label)!r})",
                     timeout=60)
        saved = app.text_content("#sv-saved")
        self.assertIn("over 1,234 calls.", saved)
        self.assertIn("13k · 31% of 40k", saved)
        self.assertIn("$0.13", app.text_content("#sv-usd"))
        self.assertIn("1 day with figures.", app.text_content("#sv-days"))
        self.assertIn("Signed and checked by Ondrel on this computer (ed25519, key ", app.text_content("#sv-export-row"))
        app.execute("document.getElementById('sv').scrollIntoView();")
        app.screenshot("savings-card")

        # While it runs the button is disabled and reads "Exporting…" in a colour one can see.
        app.execute("""
            window.__svBusy = null;
            const look = () => {
              const b = document.querySelector('#sv-export');
              if (!b?.disabled || window.__svBusy) return;
              window.__svBusy = {text: b.textContent, color: getComputedStyle(b.querySelector('.ui-btn-l')).color,
                                 spinner: !!b.querySelector('.ui-btn-spin')};
              watch.disconnect();
            };
            const watch = new MutationObserver(look);
            watch.observe(document.body, {subtree: true, childList: true, attributes: true});
        """)
        app.click("#sv-export")
        name = f"ondrel-savings-{self.month}.json"
        self.toast(f"Report saved: {name}")
        app.wait_for("document.querySelector('#sv-export')?.textContent === 'Export'")
        busy = app.execute("return window.__svBusy;")
        self.assertEqual(busy["text"], "Exporting…")
        self.assertTrue(busy["spinner"])
        self.assertNotIn(busy["color"], ("transparent", "rgba(0, 0, 0, 0)"))
        with open(os.path.join(self.home, "Downloads", name)) as f:
            doc = json.load(f)
        canonical = json.dumps(doc["report"], sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        self.assertEqual(doc["digest"], {"alg": "sha256", "value": hashlib.sha256(canonical.encode()).hexdigest()})
        self.assertTrue(doc["signed"])
        self.assertEqual(doc["signature"]["alg"], "ed25519")
        self.assertEqual(doc["report"]["totals"], {"input_tokens": 40000, "tokens_saved": 12500, "commands": 1234,
                                                   "saved_usd": 0.13})
        with open(os.path.join(self.home, "Downloads", f"ondrel-savings-{self.month}.csv")) as f:
            self.assertEqual(f.read().splitlines()[1:], [f"{self.month}-01,40000,12500,1234,0.12",
                                                         "total,40000,12500,1234,0.13"])

    def test_crash_report_switch(self):
        app = self.app
        app.open_settings_tab("help")
        app.wait_for("document.querySelector('#help-privacy')?.textContent.includes('Off. Nothing is sent.')")
        self.assertIn("write to ", app.text_content("#help-support"))
        app.click("#help-crash")
        self.toast("Crash reports on")
        app.wait_for("document.querySelector('#help-crash')?.getAttribute('aria-checked') === 'true'")
        with open(os.path.join(app.data_dir, "crash-reports.json")) as f:
            stored = json.load(f)
        self.assertEqual((stored["enabled"], stored["consent"]), (True, 2))
        app.wait_for("document.querySelector('#help-privacy')?.textContent.includes('On. Errors of the app go to ')")
        app.execute("document.getElementById('help-privacy').scrollIntoView();")
        app.screenshot("help-privacy")
        app.click("#help-crash")
        self.toast("Crash reports off")
        with open(os.path.join(app.data_dir, "crash-reports.json")) as f:
            self.assertFalse(json.load(f)["enabled"])


if __name__ == "__main__":
    unittest.main()
