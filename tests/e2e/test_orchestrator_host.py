"""The Orchestrator starts a worker on an SSH host, with the application
running as a throwaway account that is also the host's account (a private
sshd on loopback, reached as the alias "box"): her scripted
cloud_start_session for a project that runs on box with no folder there is
refused with the placement's sentence; for the project with no folder
recorded there, whose default folder ~/src/app is there, the worker's real
Claude Code starts in the host's private tmux server with her goal as its
first message, the answer names box and the folder becomes the project's
folder there. Runs only as root (it adds the account)."""
import json
import os
import subprocess
import sys
import time
import unittest

import test_add_computer_account as account
import test_move_sheet as move

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

BRIEF_MARK = "the person sees you as the Orchestrator"
GOAL = "Count the files in the host checkout"
NO_FOLDER = "and it has no folder on Box. Add it to the allowed folders there, or clone it onto Box."


def start(cwd, name):
    return {"name": "mcp__cloud__cloud_start_session", "input": {"name": name, "cwd": cwd, "prompt": GOAL, "role": "researcher"}}


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class OrchestratorStartsOnHost(move.ClaudeAccountWorld):
    PREFIX = "ondrel-e2e-orch-host-"
    # Hers one after the other; the last two (the worker's first turn and
    # hers after the tool) may come in either order.
    SCRIPT = [
        {"text": "Trying the other project.", "tool_use": start("other", "Other count")},
        {"text": "Starting it on the host.", "tool_use": start("app", "Host count")},
        {"text": "Done."},
        {"text": "Done."},
    ]

    @classmethod
    def prepare(cls):
        cls.as_user(
            "set -e; mkdir -p ~/.ssh ~/.local/bin ~/src/app ~/work/other && chmod 700 ~/.ssh;"
            "ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519;"
            f"ssh-keyscan -p {cls.port} 127.0.0.1 > ~/.ssh/known_hosts 2>/dev/null;"
            f"printf 'Host box\\n  HostName 127.0.0.1\\n  Port {cls.port}\\n  User {cls.user}\\n"
            "  IdentityFile ~/.ssh/id_ed25519\\n  IdentitiesOnly yes\\n' > ~/.ssh/config; chmod 600 ~/.ssh/config;"
            "cd ~/src/app; git init -q -b main")
        with open(os.path.join(cls.home, ".ssh", "id_ed25519.pub")) as f, open(cls.authorized, "w") as out:
            out.write(f.read())
        cls.install_claude(())
        cls.finish_home()
        # Both projects run on box and she may start there without asking;
        # "other" has a folder named there that does not exist, "app" none
        # named (its default one there is ~/src/app).
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        cls.workspace = os.path.join(data, "workspace.json")
        with open(cls.workspace, "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [
                {"root": os.path.join(cls.home, "src", "app"), "name": "app", "level": "execute", "runsOn": "box"},
                {"root": os.path.join(cls.home, "work", "other"), "name": "other", "level": "execute", "runsOn": "box", "remoteRoot": "~/src/missing"},
            ]}, f)
        subprocess.run(["chown", "-R", f"{cls.user}:", data], check=True)
        return None

    def turns(self):
        return self.model.requests("turn")

    def hers(self):
        bodies = [json.dumps(r["body"], ensure_ascii=False) for r in self.turns()]
        return [b for b in bodies if BRIEF_MARK in b]

    def wait_until(self, check, what, timeout=180):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if check():
                return
            time.sleep(0.5)
        self.fail(f"{what}: {[json.dumps(r['body'])[-400:] for r in self.turns()]}")

    def test_she_starts_a_worker_on_the_host(self):
        app = self.app
        app.click("#side-new")
        queen = app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        app.wait_for(f"document.querySelector('.shell-term[data-id=\"{queen}\"] .xterm-rows')?.textContent.includes('\u276f')",
                     timeout=120)
        self.assertIn("ok", app.invoke("write_pty", {"id": queen, "data": "Count the files on the host."}))
        deadline = time.time() + 90
        while time.time() < deadline and not self.turns():
            self.assertIn("ok", app.invoke("write_pty", {"id": queen, "data": "\r"}))
            time.sleep(2)

        # The project with no folder on the host: refused, nothing started.
        self.wait_until(lambda: any(NO_FOLDER in h for h in self.hers()), "the refusal did not reach her model")
        refused = next(h for h in self.hers() if NO_FOLDER in h)
        refused = refused[refused.find("This folder is"):][:400]
        self.assertIn("This folder is not in the allowed folders of Settings \u203a Remote computers \u203a Also use this computer", refused)

        # The project whose folder there is ~/src/app: the worker runs on box
        # with her goal as its first message.
        self.wait_until(lambda: any(GOAL in json.dumps(r["body"]) and BRIEF_MARK not in json.dumps(r["body"]) for r in self.turns()),
                        "the worker's first turn did not reach the model")
        self.wait_until(lambda: any('\\"host\\": \\"box\\"' in h or '\\"host\\":\\"box\\"' in h for h in self.hers()),
                        "her answer did not name the host")
        answer = next(h for h in self.hers() if "Host count" in h and "started" in h)
        self.assertIn("~/src/app", answer)

        def app_folder_there():
            with open(self.workspace) as f:
                app_project = next(p for p in json.load(f)["projects"] if p["name"] == "app")
            return app_project.get("remoteRoot") == "~/src/app"
        self.wait_until(app_folder_there, "the folder there was not kept as the project's", timeout=30)
        sid = app.wait_for("[...document.querySelectorAll('#side-sessions [data-session]')]"
                           ".find(e => e.textContent.includes('Host count'))?.dataset.session", timeout=30)
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": [sid]})
        self.assertFalse(app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')]"
                                     ".some(e => e.textContent.includes('Other count'));"))
        app.screenshot("orchestrator-host-start")


if __name__ == "__main__":
    unittest.main()
