"""The team stop on an SSH host (a private sshd on loopback reached as the
alias "box", the application running as a throwaway account that is also
the host's account): a project on the host that no link was made to since
start-up is stopped too; a Claude Code session on the host is held (let go
of, its agent still there) and its terminal shows the stopped notice; with
a shell session running on the host, "Stop everything" writes this
computer's freeze.json and the host's, the same record, and leaves the
shell running; the release lifts both. Runs only as root (it adds the
account)."""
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
    SCRIPT = [{"text": "Held answer."}]
    test_claude_code_on_the_host_from_the_composer = None

    @classmethod
    def prepare(cls):
        super().prepare()
        cls.as_user("mkdir -p ~/.local/state/ondrel-host ~/.ondrel ~/src/api")
        path = os.path.join(cls.home, ".ondrel", "standin-scenario.json")
        with open(path, "w") as f:
            json.dump({"routes": [], "cloud_json": {"ok": True, "connected": False, "available": True}}, f)
        # A project on the host, known from the start; nothing links to it.
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "workspace.json")
        with open(data, "w") as f:
            json.dump({"version": 1, "onboarded": True,
                       "projects": [{"root": os.path.join(cls.home, "src", "api"), "name": "api", "host": "box"}]}, f)
        os.system(f"chown -R {cls.user}: {os.path.join(cls.home, '.ondrel')} {data}")
        return None

    def host_freeze(self):
        path = os.path.join(self.home, HOST_FREEZE)
        return open(path).read() if os.path.exists(path) else None

    def wait_host_freeze(self):
        deadline = time.time() + 30
        while self.host_freeze() is None:
            self.assertLess(time.time(), deadline, "the host got no stop")
            time.sleep(0.2)
        return json.loads(self.host_freeze())

    def open_sessions_page(self):
        """Ctrl+E with the focus out of the session's terminal, which keeps
        Ctrl keys for its program; the page's controls drawn before stay in
        the page while it is hidden, so the page itself is waited for."""
        self.app.key_until("ctrl+e", "!document.getElementById('view-overview').hidden",
                           before="document.activeElement?.blur?.();")

    def stop_everything(self, reason):
        app = self.app
        self.open_sessions_page()
        app.wait_for("document.querySelector('[data-team-stop=stop]') !== null", timeout=60)
        app.click("[data-team-stop=stop]")
        app.wait_for("document.querySelector('[data-ts-field=reason]') !== null")
        app.send_keys("[data-ts-field=reason]", reason)
        app.click_until("[data-team-stop=confirm-stop]",
                        f"{toast_has('Stopped on this computer.')} || "
                        "!document.querySelector('[data-team-stop=confirm-stop]')", timeout=20, in_page=True)
        app.wait_for(toast_has("Stopped on this computer."), timeout=60)

    def release(self):
        app = self.app
        self.open_sessions_page()
        app.wait_for("document.querySelector('[data-team-stop=release]') !== null", timeout=30)
        app.click("[data-team-stop=release]")
        app.wait_for("document.querySelector('[data-team-stop=confirm-release]') !== null")
        app.click("[data-team-stop=confirm-release]")
        app.wait_for(toast_has("Released on this computer."), timeout=60)
        self.assertIsNone(self.host_freeze())

    def test_a_project_host_never_linked_is_stopped_too(self):
        app = self.app
        self.assertFalse(app.invoke("remote_link", {"alias": "box"})["ok"]["up"], "something linked the host already")
        self.stop_everything("Unlinked host")
        record = self.wait_host_freeze()
        self.assertEqual((record["reason"], record["source"]), ("Unlinked host", "local"))
        self.assertFalse(app.execute(f"return {toast_has('Host not stopped')};"))
        self.release()

    def test_b_a_held_terminal_agent_shows_the_stop(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.wait_for("!!document.querySelector('#compose-host [data-id=\"box\"]')", timeout=30)
        app.click("#compose-host [data-id='box']")
        app.execute("document.getElementById('compose-folder').value = '~/src/app';"
                    "document.getElementById('compose-goal').value = 'Say something';")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        self.wait_words("Held answer.", timeout=180)
        sid = app.execute("return document.querySelector('#sess-head').dataset.id;")
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Claude Code · idle')", timeout=60)

        self.stop_everything("Hold the agent")
        app.wait_for(toast_has("1 session stopped."), timeout=30)
        self.wait_host_freeze()
        # The session view shows the stop over the agent's terminal, with its release.
        app.open_session(sid, inspector=False)
        notice = f"{host.TERM} .term-stopped .ts-chat"
        app.wait_for(f"!!document.querySelector({json.dumps(notice)})", timeout=30)
        self.assertIn("Stopped on this computer", app.text_content(notice))
        self.assertIn("No agent starts or resumes here until it is released.", app.text_content(notice))
        self.assertTrue(app.execute(f"return !!document.querySelector({json.dumps(notice + ' [data-team-stop=ask-release]')});"))
        app.screenshot("team-stop-terminal-agent")
        # Held on the host means let go of: its agent is still there.
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": [sid]})

        # The notice's release lifts the stop; the notice goes.
        app.click(notice + " [data-team-stop=ask-release]")
        app.wait_for("document.querySelector('[data-team-stop=confirm-release]') !== null", timeout=30)
        app.click("[data-team-stop=confirm-release]")
        app.wait_for(toast_has("Released on this computer."), timeout=60)
        self.assertIsNone(self.host_freeze())
        app.open_session(sid, inspector=False)
        app.wait_for(f"!document.querySelector({json.dumps(notice)})", timeout=30)
        app.click("#sess-close")

    def test_stop_everything_reaches_the_host(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.wait_for("!!document.querySelector('#compose-host [data-id=\"box\"]')", timeout=30)
        app.click("#compose-host [data-id='box']")
        app.execute("document.getElementById('compose-folder').value = '~/src/app';")
        app.click("#compose-agent [data-id='shell']")
        app.click("#compose-start")
        app.wait_for("/^(On Box|\\d+ ms round trip)$/"
                     ".test(document.querySelector('#sess-head .sess-ssh')?.textContent ?? '')", timeout=120)

        self.stop_everything("Host check")
        record = self.wait_host_freeze()
        self.assertEqual((record["reason"], record["source"]), ("Host check", "local"))
        self.assertEqual(app.invoke("team_stop_local")["ok"]["frozen"], record)
        self.assertFalse(app.execute(f"return {toast_has('Host not stopped')};"))
        self.release()
        self.assertIsNone(app.invoke("team_stop_local")["ok"]["frozen"])


if __name__ == "__main__":
    unittest.main()
