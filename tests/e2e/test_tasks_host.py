"""Task pickup of a project on an SSH host (a private sshd on loopback
reached as the alias "box", the application running as a throwaway account
that is also the host's account, the companion stand-in on its PATH): the
project's Tasks tab reads the host's own pickup, says it is paused on box
and resumes it there. Runs only as root (it adds the account)."""
import json
import os
import unittest

import test_add_computer_account as account
import test_host_session as host


def scenario_doc(project):
    return {"routes": [],
            "cloud_json": {"ok": True, "connected": True, "user": {"id": "ada@example.org"}, "org": {"id": "acme"},
                           "role": "owner", "org_slug": "acme", "instance": {"id": "inst-1"},
                           "web_url": "https://ondrel.example"},
            "cloud_projects": {project: {"shared": True, "vault": "team/api"}},
            "worker_mode": "paused"}


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class TasksOnHost(host.HostSession):
    PREFIX = "ondrel-e2e-tasks-host-"
    SCRIPT = [{"text": "unused"}]
    test_claude_code_on_the_host_from_the_composer = None

    @classmethod
    def prepare(cls):
        super().prepare()
        cls.project = os.path.join(cls.home, "src", "api")
        cls.as_user(f"mkdir -p ~/.ondrel {cls.project}")
        with open(os.path.join(cls.home, ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump(scenario_doc(cls.project), f)
        with open(os.path.join(cls.home, ".ondrel", "standin-tasks.json"), "w") as f:
            json.dump({cls.project: [{"number": 7, "state": "open", "title": "Fix the API", "origin": "agent"}]}, f)
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "workspace.json")
        with open(data, "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "api", "host": "box"}]}, f)
        os.system(f"chown -R {cls.user}: {os.path.join(cls.home, '.ondrel')} {data}")
        return None

    def open_project_tasks(self):
        app = self.app
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", "api")
        app.wait_for("(() => { const o = [...document.querySelectorAll('#pal-list [role=option]')]"
                     ".find(e => e.textContent.includes('src/api')); o?.click(); return !!o; })()", timeout=20)
        app.wait_for("document.getElementById('app').dataset.view === 'project'")
        app.wait_for("(() => { const t = [...document.querySelectorAll('[data-project-tab=\"tasks\"]')].find(e => e.offsetParent);"
                     " if (t?.classList.contains('is-on')) return true; t?.click(); return false; })()")

    def test_the_hosts_pickup_is_read_and_resumed_there(self):
        app = self.app
        self.open_project_tasks()
        notice = ".tk-ptab .tk-notice.is-warn"
        app.wait_for(f"document.querySelector('{notice}')?.textContent.includes('Task pickup is paused on box')", timeout=90)
        self.assertIn("Resume it on box; agents there can claim on their next try.", app.text_content(notice))
        resume = f"{notice} [data-tk-pick=resume]"
        self.assertEqual(app.text_content(resume).strip(), "Resume on box")
        app.screenshot("tasks-host-pickup")
        app.execute(f"document.querySelector('{resume}').click();")
        # Resumed there: the host's pickup is on, and the notice goes.
        app.wait_for(f"!document.querySelector('{notice}')", timeout=60)
        log = open(os.path.join(self.home, ".ondrel", "standin.log")).read()
        self.assertIn('"cloud","worker","resume"', log)
        state = app.invoke("worker_state", {"cwd": self.project, "host": "box"})["ok"]
        self.assertEqual((state["state"], state["on"]), ("active", True))


if __name__ == "__main__":
    unittest.main()
