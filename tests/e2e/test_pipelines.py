"""The pipeline watcher end to end: a real Claude Code session (scripted
model) opens a GitLab merge request and finishes its turn; the Pipelines
view under the Git tab shows the request's pipeline running (the fake forge
as glab on the login PATH); when the next poll finds it green, the session
gets "Pipeline … finished: SUCCESS — continue now." once, the delivery
marks are saved with the workspace, and the Orchestrator's cloud_pipelines
answer lists the request."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from base import _Display
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE_FORGE = os.path.join(SOURCE, "tests", "forges", "fake_forge.py")
HOST = "gitlab.example.org"
HEAD = "abc1234" + "0" * 33
GOAL = "Open a merge request for the parser fix."
SDK_CLIENT = os.path.join(SOURCE, "tests", "mcp", "client.mjs")
SDK = os.path.join(SOURCE, "tests", "mcp", "node_modules", "@modelcontextprotocol", "sdk")
WAKE = "Pipeline 4242 for !7 finished: SUCCESS — continue now."


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class PipelinesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-pipes-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        script = [{"text": "Opened !7 for the parser fix; its pipeline runs now."}, {"text": "The pipeline is green; done."}]
        cls.model = rig.start_model(script, cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        cls.bin = cls.home.bin
        os.symlink(FAKE_FORGE, os.path.join(cls.bin, "glab"))
        cls.forge("running")
        cls.project = os.path.join(cls.home.path, "work", "app")
        os.makedirs(cls.project)
        env = dict(os.environ, HOME=cls.home.path, GIT_CONFIG_NOSYSTEM="1")
        subprocess.run(["git", "init", "-q", cls.project], check=True, env=env)
        subprocess.run(["git", "remote", "add", "origin", f"https://{HOST}/group/app.git"], cwd=cls.project, check=True, env=env)
        cls.home.trust(cls.project)
        data = os.path.join(cls.home.path, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "app"}]}, f)
        cls.app = harness.App(_Display(), home=cls.home.path,
                              env={"SHELL": "/bin/bash", "ONDREL_DATA_DIR": os.path.join(cls.tmp, "ondrel")})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def forge(cls, status):
        detail = {"iid": 7, "title": "Fix the parser", "sha": HEAD, "source_branch": "fix-parser", "target_branch": "main",
                  "labels": [], "has_conflicts": False, "web_url": f"https://{HOST}/group/app/-/merge_requests/7",
                  "head_pipeline": {"id": 4242, "status": status, "sha": HEAD}}
        state = {"answers": [
            {"argv": ["glab", "mr", "list", "-R", "group/app", "-F", "json", "-P", "50"], "json": [{"iid": 7}]},
            {"argv": ["glab", "mr", "view", "7", "-R", "group/app", "-F", "json"], "json": detail},
        ]}
        path = os.path.join(cls.bin, "forge-state.json")
        with open(path + ".tmp", "w") as f:
            json.dump(state, f)
        os.replace(path + ".tmp", path)

    def wait(self, expr, what, timeout=60):
        try:
            return self.app.wait_for(expr, timeout=timeout)
        except AssertionError:
            self.app.screenshot("pipelines-failed")
            self.fail(f"{what}; the page shows:\n{self.app.execute('return document.body.innerText;')[:3000]}")

    def turns_with(self, text):
        return [r for r in self.model.requests("turn") if text in json.dumps(r["body"], ensure_ascii=False)]

    def test_finished_pipeline_wakes_the_session_once(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", self.project, GOAL)
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        self.wait("!document.getElementById('view-session').hidden && !!document.getElementById('sess-head')?.dataset.id",
                  "the session did not open")
        self.wait("!!document.querySelector('#conv-pane .conv-state.is-idle')", "Claude Code did not finish its turn", 120)

        # The project's Git tab polls at once and shows the running pipeline.
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", "app")
        app.wait_for("(() => { const o = [...document.querySelectorAll('#pal-list [role=option]')]"
                     ".find(e => e.textContent.includes('app')); if (o) o.click(); return !!o; })()")
        app.wait_for("document.getElementById('app').dataset.view === 'project'")
        # The Git tab first, then its Pipelines view.
        self.wait("(() => { const t = document.querySelector('[data-project-tab=\"pipelines\"]')"
                  " || document.querySelector('[data-project-tab=\"git\"]'); if (t) t.click();"
                  " return document.querySelector('.pl-view .pl-chip')?.textContent === 'Running'; })()",
                  "the Pipelines view did not show the running pipeline", 60)
        self.assertIn("!7 Fix the parser", app.text(".pl-view .pl-title"))
        # A render of the app that changes neither the answer nor the switch
        # keeps the view's elements, and with them the focus on the switch.
        app.execute("const s = document.querySelector('.pl-view input[data-pl=\"auto\"]'); s.focus(); window.plSwitch = s;"
                    "document.querySelector('#side-nav > *').dataset.before = '1';"
                    "window.dispatchEvent(new Event('resize'));")
        self.wait("!document.querySelector('#side-nav [data-before]')", "the app did not render again", 10)
        self.assertTrue(app.execute("return window.plSwitch.isConnected && document.activeElement === window.plSwitch;"),
                        "a render replaced the Pipelines view")
        # The switch to the view counts the requests it keeps.
        self.wait("document.querySelector('.pk-gitviews [data-project-tab=\"pipelines\"] .ui-tab-c')?.textContent === '1'",
                  "the Pipelines switch shows no count", 20)
        self.assertEqual(self.turns_with(WAKE), [])

        # Green on the next poll, two minutes later on the page's clock.
        self.forge("success")
        app.execute("const real = Date.now.bind(Date); Date.now = () => real() + 125000;")
        self.wait("document.querySelector('.pl-view .pl-chip')?.textContent === 'Passed'",
                  "the next poll did not find the pipeline green", 60)
        deadline = time.time() + 60
        while time.time() < deadline and not self.turns_with(WAKE):
            time.sleep(0.2)
        self.assertEqual(len(self.turns_with(WAKE)), 1, "the session was not woken by the finished pipeline")

        # The delivery marks are kept with the workspace for the next start.
        saved = os.path.join(self.home.path, ".local", "share", "com.ondrel.workspace", "workspace.json")
        deadline = time.time() + 20
        marks = {}
        while time.time() < deadline and not marks:
            with open(saved) as f:
                marks = json.load(f).get("pipelineDelivery", {}).get("marks", {})
            time.sleep(0.2)
        self.assertEqual([k.split("|", 1)[1] for k in marks], ["4242:success"])

        # The Orchestrator's tool reads what the watcher saw.
        answer = self.sdk("cloud_pipelines", {"project": "app"})
        self.assertEqual((answer["connected"], answer["forge"], answer["repo"]), (True, "gitlab", "group/app"))
        self.assertEqual([(m["ref"], m["title"], m["pipeline"]["id"], m["pipeline"]["state"], m["pipeline"]["on_head"])
                          for m in answer["open"]], [("!7", "Fix the parser", "4242", "success", True)])
        self.assertEqual(answer["delivery"]["delivered"], 1)
        self.assertEqual(len(self.turns_with(WAKE)), 1)

    def sdk(self, tool, args):
        if not os.path.isdir(SDK):
            self.skipTest("the MCP SDK is not installed (scripts/setup.sh installs it)")
        r = subprocess.run(["node", SDK_CLIENT, "stdio", harness.APP, tool, json.dumps(args)], env=dict(self.app.env),
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = json.loads(r.stdout)
        self.assertNotIn("error", seen)
        self.assertFalse(seen["call"].get("isError"), seen["call"])
        return json.loads(seen["call"]["content"][0]["text"])
