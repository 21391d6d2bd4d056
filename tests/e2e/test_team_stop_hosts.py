"""The team stop on an SSH host (a private sshd on loopback reached as the
alias "box", the application running as a throwaway account that is also
the host's account): with a shell session running on the host, "Stop
everything" writes this computer's freeze.json and the host's, the same
record, and leaves the shell running; the release lifts both. Runs only as
root (it adds the account)."""
import json
import os
import time
import unittest

import test_add_computer_account as account
import test_host_session as host

HOST_FREEZE = ".local/state/ondrel-host/freeze.json"


def toast_has(text):
    return f"[...document.querySelectorAll('.ui-toast .ui-toast-t')].some(t => t.textContent.includes({json.dumps(text)}))"


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class TeamStopOnHost(host.HostSession):
    PREFIX = "ondrel-e2e-stop-host-"
    SCRIPT = [{"text": "unused"}]
    test_claude_code_on_the_host_from_the_composer = None

    @classmethod
    def prepare(cls):
        super().prepare()
        cls.as_user("mkdir -p ~/.local/state/ondrel-host ~/.ondrel")
        path = os.path.join(cls.home, ".ondrel", "standin-scenario.json")
        with open(path, "w") as f:
            json.dump({"routes": [], "cloud_json": {"ok": True, "connected": False, "available": True}}, f)
        os.system(f"chown -R {cls.user}: {os.path.join(cls.home, '.ondrel')}")
        return None

    def host_freeze(self):
        path = os.path.join(self.home, HOST_FREEZE)
        return open(path).read() if os.path.exists(path) else None

    def test_stop_everything_reaches_the_host(self):
        app = self.app
        app.click("#side-compose")
        app.wait_for("!document.getElementById('view-compose').hidden")
        app.wait_for("!!document.querySelector('#compose-host [data-id=\"box\"]')", timeout=30)
        app.click("#compose-host [data-id='box']")
        app.execute("document.getElementById('compose-folder').value = '~/src/app';")
        app.click("#compose-agent [data-id='shell']")
        app.click("#compose-start")
        app.wait_for("document.querySelector('#sess-head .sess-ssh')?.textContent === 'On Box'", timeout=120)

        app.key("ctrl+e")
        app.wait_for("document.querySelector('[data-team-stop=stop]') !== null", timeout=60)
        app.click("[data-team-stop=stop]")
        app.wait_for("document.querySelector('[data-ts-field=reason]') !== null")
        app.send_keys("[data-ts-field=reason]", "Host check")
        # On a loaded machine the dialog may redraw as the click lands:
        # while it still asks, click Stop now again (the reason kept).
        app.click_until("[data-team-stop=confirm-stop]",
                        f"{toast_has('Stopped on this computer.')} || "
                        "!document.querySelector('[data-team-stop=confirm-stop]')", timeout=20, in_page=True)
        app.wait_for(toast_has("Stopped on this computer."), timeout=60)
        deadline = time.time() + 30
        while self.host_freeze() is None:
            self.assertLess(time.time(), deadline, "the host got no stop")
            time.sleep(0.2)
        record = json.loads(self.host_freeze())
        self.assertEqual((record["reason"], record["source"]), ("Host check", "local"))
        self.assertEqual(app.invoke("team_stop_local")["ok"]["frozen"], record)
        self.assertFalse(app.execute(f"return {toast_has('Host not stopped')};"))

        app.click("[data-team-stop=release]")
        app.wait_for("document.querySelector('[data-team-stop=confirm-release]') !== null")
        app.click("[data-team-stop=confirm-release]")
        app.wait_for(toast_has("Released on this computer."), timeout=60)
        self.assertIsNone(self.host_freeze())
        self.assertIsNone(app.invoke("team_stop_local")["ok"]["frozen"])


if __name__ == "__main__":
    unittest.main()
