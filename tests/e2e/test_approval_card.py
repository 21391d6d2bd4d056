"""The approval card's keys in the running application: with "Ask before
starting, ending or messaging sessions" on, a Lead message waits on a card.
While the person types in a text field (a plain one or the code editor's
kind), the field keeps Enter and Escape and the card stays; outside the
card and outside text fields Escape denies and Enter allows, and with no
field in use Allow takes the focus."""
import json
import os
import shutil
import tempfile
import threading
import time
import unittest
import urllib.request

from base import _Display
import harness

DECLINED = "The person declined this action."


class ApprovalCardKeysTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-approval-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        home = os.path.join(cls.tmp, "home")
        project = os.path.join(home, "work", "cards-proj")
        os.makedirs(project)
        data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "askAgents": True,
                       "projects": [{"root": project, "name": "cards-proj"}]}, f)
        cls.app = harness.App(_Display(), home=home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")
        made = cls.app.invoke("lead_token_create")
        assert "ok" in made and made["ok"].get("token"), made
        cls.token = made["ok"]["token"]

    def lead_message(self, session):
        """Sends the Lead's cloud_message_session in the background; the list
        it gives gets the tool result once the call is answered."""
        with open(os.path.join(self.app.data_dir, "agent-endpoint.json")) as f:
            ep = json.load(f)
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": "cloud_message_session",
                                      "arguments": {"session": session, "text": "hello"}}}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{ep['port']}{ep['path']}", data=body, method="POST",
                                     headers={"Content-Type": "application/json", "X-Cloud-Lead": self.token})
        out = []

        def send():
            with urllib.request.urlopen(req, timeout=120) as r:
                out.append(json.loads(r.read())["result"])

        t = threading.Thread(target=send, daemon=True)
        t.start()
        self.addCleanup(t.join, 5)
        return out

    def wait_card(self):
        head = self.app.wait_for("document.querySelector('#queen-approval .queen-approval-head')?.textContent")
        self.assertEqual(head, "The Lead asks for approval")

    def card_shown(self):
        return self.app.execute("return !!document.getElementById('queen-approval');")

    def answer_text(self, out):
        deadline = time.time() + 30
        while time.time() < deadline and not out:
            time.sleep(0.2)
        self.assertTrue(out, "the Lead's call was not answered")
        return out[0]["content"][0]["text"]

    def field(self, markup):
        """Puts a text field into the page and gives it the focus, as a
        person typing there."""
        self.app.execute(
            "const box = document.createElement('div'); box.id = 'typing-here'; box.innerHTML = arguments[0];"
            "document.body.prepend(box); box.querySelector('[data-field]').focus();", markup)
        self.addCleanup(lambda: self.app.execute("document.getElementById('typing-here')?.remove();"))

    def focused(self):
        return self.app.execute("return document.activeElement?.id || document.activeElement?.tagName;")

    def test_a_text_field_keeps_its_keys_and_escape_outside_denies(self):
        for markup in ("<textarea id='f' data-field></textarea>",
                       "<div class='cm-editor'><div id='f' class='cm-content' contenteditable='true' data-field></div></div>"):
            with self.subTest(markup):
                self.field(markup)
                out = self.lead_message("nobody-" + str(len(markup)))
                self.wait_card()
                self.assertEqual(self.focused(), "f")
                for key in ("Escape", "Return"):
                    self.app.key(key)
                    time.sleep(0.5)
                    self.assertTrue(self.card_shown(), f"{key} in the field answered the card")
                self.assertEqual(out, [])
                self.app.execute("document.activeElement.blur(); document.getElementById('typing-here').remove();")
                self.app.key("Escape")
                self.assertEqual(self.answer_text(out), DECLINED)
                self.assertFalse(self.card_shown())

    def test_enter_outside_the_card_allows_and_allow_takes_the_focus(self):
        # On a button of the page, outside the card.
        self.field("<button id='f' type='button' data-field>elsewhere</button>")
        out = self.lead_message("nobody-button")
        self.wait_card()
        self.app.execute("document.getElementById('f').focus();")
        self.app.key("Return")
        self.assertNotEqual(self.answer_text(out), DECLINED)
        self.assertFalse(self.card_shown())
        self.app.execute("document.getElementById('typing-here').remove();")

        # With no field in use the card's Allow has the focus.
        self.app.execute("document.activeElement?.blur();")
        out = self.lead_message("nobody-else")
        self.wait_card()
        self.assertEqual(self.focused(), "queen-approval-allow")
        self.app.key("Return")
        self.assertNotEqual(self.answer_text(out), DECLINED)


if __name__ == "__main__":
    unittest.main()
