"""The companion tool's health in Settings › Ondrel, against the stand-in
`ondrel` on the login PATH: the four cards, the findings, a repair run in a
shell session, stopping the service, pinning a version and a refused switch."""
import json
import os
import time
import unittest

from base import STANDIN_DIR, StandinWorld, alive


def harness_wait(check, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return check()


def failing_checks(n):
    checks = [{"name": f"Check {i:02d}  needs a look", "ok": False} for i in range(1, n + 1)]
    checks.append({"name": "Disk  fine", "ok": True})
    checks[0]["advice"] = {"title": "Setup is out of date", "detail": "Ondrel can rewire its setup.",
                           "actions": [{"label": "Repair", "changes": "Rewires the setup.",
                                        "commands": ["ondrel doctor --fix"]},
                                       {"label": "Look first", "changes": "Shows what the repair would do.",
                                        "commands": ["ondrel doctor", "ondrel doctor --fix"]}]}
    return checks


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class HealthView(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-health-")
        cls.ondrel = cls.data
        os.chmod(cls.ondrel, 0o700)
        # Once the service is stopped, the status reads go to the command
        # line, which lists them.
        cls.scenario({"doctor_doc": {"version": "ondrel 3.12.17", "checks": failing_checks(12)},
                      "fail": {"telemetry on": {"err": "refused: " + "x" * 250 + "\n", "exit": 1}},
                      "capabilities_cli": {"json": {"kinds": ["security.status", "telemetry.status", "update.status"]}}})
        cls.start_standin_app()

    @classmethod
    def scenario(cls, s):
        cls.write_standin_scenario(s)

    def doctor_runs(self):
        try:
            with open(os.path.join(self.ondrel, "standin.log")) as f:
                lines = [json.loads(l) for l in f if l.strip()]
        except OSError:
            return 0
        return sum(1 for e in lines if e.get("argv", [])[:2] == ["doctor", "--json"])

    def click_ie(self, value, then=None):
        """Clicks a button of the view once it is enabled; with `then`, waits
        for it to show and clicks again while it does not (the view redraws
        as its caches refresh, and a click can land on a button that was just
        replaced)."""
        button = f"#hv [data-ie=\"{value}\"]"
        ready = f"!!document.querySelector('{button}:not([disabled])')"
        if then is None:
            self.app.wait_for(ready, timeout=60)
            self.app.click(button)
        else:
            self.app.click_until(button, then, ready=ready)

    def test_health_view(self):
        app = self.app
        self.app.open_settings_tab("ondrel")
        app.wait_for("document.querySelector('#hv-health')?.textContent.includes('need attention')", timeout=120)
        titles = app.execute("return [...document.querySelectorAll('#hv .ui-card-t, #hv h2, #hv h3')].map(e => e.textContent);")
        for card in ("On this computer", "Ondrel updates", "Integrations", "Security & usage data"):
            self.assertIn(card, " ".join(titles))
        health = self.app.text_content("#hv-health")
        self.assertIn("1 of 13 checks pass.", health)
        self.assertIn("12 need attention", health)
        page = self.app.text_content("#hv")
        self.assertIn("Setup is out of date", page)
        for i in range(2, 9):
            self.assertIn(f"Check {i:02d}", page)
        self.assertNotIn("Check 09", page)
        self.assertIn("Codex", page)
        # A details block with two commands shows them one per line.
        shown = app.execute("const d = [...document.querySelectorAll('#hv details.ui-details')]"
                            ".find(e => e.textContent.startsWith('Commands')); d.open = true;"
                            "return d.querySelector('.ui-details-b').innerText;")
        self.assertEqual(shown.strip().splitlines(), ["ondrel doctor", "ondrel doctor --fix"])
        app.wait_for("document.querySelector('#hv-service')?.textContent.includes('Running')", timeout=60)
        app.screenshot("health-view")

        # A refused switch: its sentence comes back cut at 200 characters.
        refused = app.invoke("qv_quiet_action", {"action": "telemetry-on"})
        self.assertEqual(refused["err"], ("refused: " + "x" * 250)[:200])

        # Stopping the service asks first, then really stops the daemon.
        with open(os.path.join(self.ondrel, "daemon.pid")) as f:
            pid = int(f.read().strip())
        self.click_ie("ask:service-stop", then="!!document.getElementById('hv-confirm-service-stop')")
        self.assertIn("Stop Ondrel on this computer?", self.app.text_content("#hv-confirm-service-stop"))
        self.click_ie("go:service-stop")
        app.wait_for("document.querySelector('#hv-service')?.textContent.includes('Stopped by you')", timeout=60)
        self.assertTrue(harness_wait(lambda: not alive(pid)))
        self.assertTrue(os.path.exists(os.path.join(app.data_dir, "ondrel-service-stopped")))
        app.screenshot("health-service-stopped")

        # Fix… then confirm: a shell session "Ondrel · Fix" runs the repair;
        # when it ends every cache is asked again.
        before = self.doctor_runs()
        self.click_ie("ask:doctor-fix", then="!!document.getElementById('hv-confirm-doctor-fix')")
        self.click_ie("go:doctor-fix")
        app.wait_for("[...document.querySelectorAll('#shell-tabs .ui-tab')].some(t => t.textContent.includes('Ondrel · Fix (ended)'))", timeout=60)
        app.screenshot("health-fix-session")
        self.app.open_settings_tab("ondrel")
        self.assertTrue(harness_wait(lambda: self.doctor_runs() > before, timeout=120))
        app.wait_for("document.querySelector('#hv-health')?.textContent.includes('need attention')", timeout=120)

        # Pinning runs in a shell too and notes the version in the data folder.
        self.click_ie("pin", then="!!document.getElementById('ie-pin')")
        app.execute("const i = document.getElementById('ie-pin'); i.focus(); i.value = '3.12.1';"
                    "i.setSelectionRange(4, 4); i.dispatchEvent(new Event('input', {bubbles: true}));"
                    "window.__typedPin = i;")
        # A redraw while typing (the services tick) keeps the field and its caret.
        app.wait_for("document.getElementById('ie-pin') !== window.__typedPin", timeout=60)
        caret = app.execute("const a = document.activeElement; return [a.id, a.value, a.selectionStart];")
        self.assertEqual(caret, ["ie-pin", "3.12.1", 4])
        self.click_ie("pin-go", then="[...document.querySelectorAll('#shell-tabs .ui-tab')]"
                      ".some(t => t.textContent.includes('Ondrel · Pin 3.12.1'))")
        pin_file = os.path.join(app.data_dir, "ondrel-pinned-version")
        app.wait_for("[...document.querySelectorAll('#shell-tabs .ui-tab')].some(t => t.textContent.includes('Ondrel · Pin 3.12.1 (ended)'))", timeout=60)
        with open(pin_file) as f:
            self.assertEqual(f.read(), "3.12.1\n")
        versions = app.invoke("qv_versions")["ok"]
        self.assertEqual(versions["pinned_here"], "3.12.1")
        self.assertEqual(versions["pinned"], "3.12.1")


if __name__ == "__main__":
    unittest.main()
