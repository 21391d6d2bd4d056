"""What a closed Claude Code session on an SSH host leaves in the interface
(a private sshd on loopback reached as the alias "box", the application
running as a throwaway account that is also the host's account, the
companion stand-in on the host): once closed, its conversation is listed
among the Sessions page's closed ones with its host, the time report still
adds up its recorded activity, read on the host, and the person can hide
the conversation from the list. Runs only as root (it adds the account)."""
import datetime
import glob
import json
import os
import time
import unittest

import test_add_computer_account as account
import test_host_session as host
from base import standin_log, wait_claude_ended

GOAL = "Sort the seed packets."


def iso(seconds_ago):
    at = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds_ago)
    return at.strftime("%Y-%m-%dT%H:%M:%S.000Z")


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class HostRecords(host.HostSession):
    PREFIX = "ondrel-e2e-host-records-"
    SCRIPT = [{"text": "The packets are sorted."}]
    test_claude_code_on_the_host_from_the_composer = None

    @classmethod
    def prepare(cls):
        super().prepare()
        cls.as_user("mkdir -p ~/.ondrel")
        # A turn of a few minutes ago, recorded on the host, and an ask.
        events = [
            {"seq": 1, "session_id": "s", "kind": "turn_start", "at": iso(600)},
            {"seq": 2, "session_id": "s", "kind": "permission", "at": iso(500)},
            {"seq": 3, "session_id": "s", "kind": "turn_end", "at": iso(300)},
        ]
        path = os.path.join(cls.home, ".ondrel", "standin-scenario.json")
        with open(path, "w") as f:
            json.dump({"routes": [], "activity_events": events}, f)
        os.system(f"chown -R {cls.user}: {os.path.join(cls.home, '.ondrel')}")
        return None

    def activity_sessions(self):
        """The sessions whose activity the companion stand-in was asked for."""
        return [e["activity"].get("session") for e in standin_log(os.path.join(self.home, ".ondrel"))
                if isinstance(e, dict) and isinstance(e.get("activity"), dict)]

    def test_closed_host_conversation_report_and_hide(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.wait_for("!!document.querySelector('#compose-host [data-id=\"box\"]')", timeout=30)
        app.click("#compose-host [data-id='box']")
        app.execute("document.getElementById('compose-folder').value = '~/src/app';"
                    "document.getElementById('compose-goal').value = arguments[0];", GOAL)
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        self.wait_words("The packets are sorted.", timeout=180)
        sid = app.execute("return document.querySelector('#sess-head').dataset.id;")
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Claude Code · idle')", timeout=60)

        # Closed: listed with its host among the closed conversations. The
        # host's home is this account's, so this computer lists the same
        # transcript too: made older here, the host's entry is the newer.
        app.click("#sess-close")
        # Claude Code writes its transcript until it has ended.
        wait_claude_ended(self, sid)
        old = time.time() - 3600
        for path in glob.glob(os.path.join(self.home, ".claude", "projects", "*", "*.jsonl")):
            os.utime(path, (old, old))
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+e")
        app.wait_for("!document.getElementById('view-overview')?.hidden", timeout=10)
        row = ("[...document.querySelectorAll('#overview-closed [data-conversation]')]"
               ".find(r => r.querySelector('.ui-row-s')?.textContent.includes('box: ~/src/app'))")
        app.wait_for(f"!!{row}", timeout=60)
        conv = app.execute(f"return {row}.dataset.conversation;")
        self.assertTrue(app.execute(f"return {row}.querySelector('.ui-row-t').textContent;").startswith("Sort the seed"))
        app.screenshot("host-records-closed")

        # The time report adds the closed session, read on the host.
        asked = len(self.activity_sessions())
        app.click("#overview-report")
        # The last 7 days hold the turn of minutes ago at any hour ("Today"
        # starts at midnight, after it in the first minutes of a day).
        app.wait_for("!!document.querySelector('#report-period [data-id=\"week\"]')", timeout=10)
        app.click("#report-period [data-id='week']")
        report_row = f"document.querySelector('#report-sheet tr[data-session={json.dumps(sid)}]')"
        cells_of = f"[...({report_row}?.querySelectorAll('td') ?? [])].map(td => td.textContent)"
        expected = ["5 min", "3 min", "1", "1", "0"]
        try:
            as_page = json.dumps(json.dumps(expected, separators=(",", ":")))
            app.wait_for(f"JSON.stringify({cells_of}.slice(1)) === {as_page}", timeout=90)
        except AssertionError:
            self.assertEqual(app.execute(f"return {cells_of};")[1:], expected)
            raise
        self.assertIn(sid, self.activity_sessions()[asked:])
        app.screenshot("host-records-report")
        app.click(".ui-dialog [data-action='cancel']")
        app.wait_for("!document.getElementById('report-sheet')", timeout=10)

        # Hidden, it leaves the list, and stays out after the list is read again.
        app.execute(f"document.getElementById('hide-conv-' + {json.dumps(conv)}).click();")
        app.wait_for(f"![...document.querySelectorAll('#overview-closed [data-conversation]')]"
                     f".some(r => r.dataset.conversation === {json.dumps(conv)})", timeout=10)
        app.key("ctrl+e")
        time.sleep(2)
        self.assertFalse(app.execute(f"return [...document.querySelectorAll('#overview-closed [data-conversation]')]"
                                     f".some(r => r.dataset.conversation === {json.dumps(conv)});"))


if __name__ == "__main__":
    unittest.main()
