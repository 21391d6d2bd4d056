"""A project's vault channel in the Chat view and sharing another project,
against the companion stand-in: a teammate's question on the vault bus
waits under "Needs you" and badges "Chat", the channel counts who of the
team is online; "Share…" beside a local project's sharing line asks about a
folder without an online repository, gives it its project id, confirms, and
runs the share in a terminal where the person types the folder's name (on a
managed device after enrolling it with the organisation's token); the
shared project's channel then shows in Chat. A share that already waits for
the person's yes asks the same, then opens its consent page. On a personal plan Chat
offers the Team plan, as "Change plan" for an account that already pays."""
import json
import os
import shutil
import tempfile
import time
import unittest
from datetime import datetime, timedelta, timezone

import harness
from base import STANDIN_DIR, _Display
from test_tasks_page import TasksWorld, js_click, write_json

ROUTES = [
    {"kind": "presence.list", "method": "GET", "path": "/v1/local/presence", "params": ["all", "all_projects"]},
    {"kind": "bus.list", "method": "GET", "path": "/v1/local/bus", "params": ["all", "limit"]},
    {"kind": "cloud.presence", "method": "GET", "path": "/v1/local/cloud/presence"},
]
TERM = ".shell-term:not([hidden])"
APP_ROW = ".tc-row:not(.tc-need)[data-tc-vault='cloud:#team/app']"
TOOLS_ROW = ".tc-row:not(.tc-need)[data-tc-vault='cloud:#team/tools']"


def confirm_in_terminal(test, answer_log):
    """Types the folder's name where the share run asks for it; answers the
    stand-in's record of the answer."""
    app = test.app
    app.wait_for(f"(document.querySelector('{TERM} .xterm-rows')?.textContent || '').includes('to confirm:')", timeout=30)
    app.send_keys(f"{TERM} .xterm-helper-textarea", "tools\ue007")
    deadline = time.time() + 30
    while time.time() < deadline and not test.log(answer_log):
        time.sleep(0.2)
    return test.log(answer_log)


def assert_vault_proven(test, vault):
    proofs = os.path.join(test.app.data_dir, "vault-clouds.json")
    deadline = time.time() + 30
    while time.time() < deadline and vault not in (open(proofs).read() if os.path.exists(proofs) else ""):
        time.sleep(0.2)
    with open(proofs) as f:
        test.assertIn(vault, json.load(f)["vaults"])


ENROLMENT = "/etc/ondrel/enrollment.toml"
TOKEN = "enrol-7f3a9c2e41b8d605"


def write_enrolment():
    """The organisation's enrolment file, as an administrator places it (root
    only); None when this run may not write it or one is there already."""
    if os.geteuid() != 0 or os.path.exists(ENROLMENT):
        return None
    made = not os.path.isdir("/etc/ondrel")
    os.makedirs("/etc/ondrel", mode=0o755, exist_ok=True)
    with open(ENROLMENT, "w") as f:
        f.write(f'token = "{TOKEN}"\n')
    os.chmod(ENROLMENT, 0o600)

    def remove():
        os.remove(ENROLMENT)
        if made:
            os.rmdir("/etc/ondrel")
    return remove


def stamp(minutes_ago):
    t = datetime.now(timezone.utc) - timedelta(minutes=minutes_ago)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class ShareAndVaultChannel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-team-share-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        world = TasksWorld()
        world.seed(os.path.join(cls.root, "home"))
        cls.world = world
        messages = [
            {"id": "v-1", "from": "bo", "to": "#team/app", "category": "progress", "message": "Parser merged.",
             "timestamp": stamp(30), "remote_address": "#team/app", "read_by": []},
            {"id": "v-2", "from": "bo", "to": "#team/app", "category": "question", "message": "Which schema wins?",
             "timestamp": stamp(5), "remote_address": "#team/app", "read_by": []},
        ]
        world.scenario(
            routes=ROUTES,
            cloud_json={"ok": True, "connected": True, "user": {"id": "ada@example.org"}, "org": {"id": "acme"},
                        "role": "owner", "org_slug": "acme", "instance": {"id": "inst-1"}, "plan": "team",
                        "web_url": "https://ondrel.example", "url": "https://api.ondrel.example"},
            share_projects={world.local: "team/tools"},
            presence_workers=[{"worker_id": "w-bo", "kind": "agent", "state": "active", "address": "#team/app",
                               "project": {"vault": "team/app"}, "machine_name": "bo-laptop", "instance": "inst-2",
                               "last_seen": stamp(1)},
                              {"worker_id": "w-cy", "kind": "agent", "state": "held", "address": "#team/app",
                               "instance": "inst-3", "last_seen": stamp(1)}],
            answers={"presence.list": {"agents": []}, "bus.list": {"messages": messages}})
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=world.home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def log(self, name):
        try:
            with open(os.path.join(self.world.data, "standin.log")) as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e[name] for e in lines if name in e]

    def open_chat(self):
        self.app.wait_for("document.querySelector(\"#side [data-go='teamchat']\") !== null", timeout=60)
        # A click taken while the window still sets itself up may be followed
        # by its start view: click until the chat is the view shown.
        for _ in range(60):
            self.app.execute("document.querySelector(\"#side [data-go='teamchat']\")?.click();")
            time.sleep(0.5)
            if self.app.execute("return document.getElementById('app')?.dataset.view;") == "teamchat":
                break

    def test_1_a_question_waits_and_the_channel_counts_who_is_online(self):
        app = self.app
        self.open_chat()
        app.wait_for(f"!!document.querySelector({json.dumps(APP_ROW)})", timeout=90)
        app.wait_for("!!document.querySelector('[data-tc-need]')", timeout=60)
        self.assertEqual(app.execute("return document.querySelector('[data-tc-need] .tc-row-t').textContent;"), "bo asks")
        self.assertEqual(app.execute("return document.querySelector('[data-tc-need] .tc-row-s').textContent;"),
                         "Team · team/app: Which schema wins?")
        self.assertIn("1 needs you", app.text_content("#view-teamchat .ui-ph-facts"))
        # The open question badges the navigation's Chat.
        app.wait_for("(document.querySelector(\"#side [data-go='teamchat']\")?.textContent || '').includes('1')", timeout=30)

        js_click(app, "[data-tc-need]")
        app.wait_for("document.querySelector('.tc-conv-head h3')?.textContent === 'Team · team/app'", timeout=30)
        app.wait_for("document.querySelector('.tc-conv-head')?.textContent.includes('1 online')", timeout=60)
        head = app.text_content(".tc-conv-head")
        self.assertIn("Team channel", head)
        self.assertIn("Sent from this computer", head)
        self.assertEqual(app.execute("return [...document.querySelectorAll('.tc-msg .tc-body')].map(e => e.textContent);"),
                         ["Parser merged.", "Which schema wins?"])
        self.assertEqual(app.execute("return document.querySelector('[data-tc-input]').placeholder;"), "Message team/app")
        self.assertIn("1 member online", app.execute(f"return document.querySelector({json.dumps(APP_ROW)}).title;"))
        app.screenshot("team-chat-vault-channel")

    def test_2_share_a_folder_without_a_repository(self):
        app = self.app
        tools = self.world.local
        open_project_tasks(app, "tools", tools)
        button = f".tk-ptab-share ~ [data-share-project={json.dumps(tools)}]"
        app.wait_for(f"document.querySelector({json.dumps(button)})?.textContent === 'Share…'", timeout=90)
        js_click(app, button)
        app.wait_for("document.querySelector('.ui-dialog h2')?.textContent === 'Share “tools” without an online repository?'",
                     timeout=30)
        js_click(app, ".ui-dialog [data-action=share]")
        app.wait_for("document.querySelector('.ui-dialog h2')?.textContent.startsWith('Share “tools” with ')", timeout=30)
        self.assertIn("Next you confirm it once yourself", app.text_content(".ui-dialog"))
        # On a managed device the run first enrols it with the organisation's
        # token, which reaches the tool on its input only.
        remove = write_enrolment()
        try:
            js_click(app, ".ui-dialog [data-action=share]")
            if remove:
                deadline = time.time() + 60
                while time.time() < deadline and not self.log("enrol"):
                    time.sleep(0.2)
                [enrol] = self.log("enrol")
                self.assertEqual((enrol["stdin_token"], enrol["token_in_args"], enrol["token_env"]), (TOKEN, False, False))
                self.assertEqual(enrol["cwd"], tools)
                app.wait_for(f"(document.querySelector('{TERM} .xterm-rows')?.textContent || '')"
                             ".includes('Joined your organization with token [token]')", timeout=30)
                text = app.text_content(f"{TERM} .xterm-rows")
                self.assertIn("Enrolling this device in your organization's Ondrel team", text)
                self.assertNotIn(TOKEN, text)
        finally:
            if remove:
                remove()

        # The folder got its project id before the share run began, which
        # asks for the folder's name in its terminal.
        deadline = time.time() + 60
        while time.time() < deadline and not self.log("share_run"):
            time.sleep(0.2)
        [run] = self.log("share_run")
        self.assertEqual(run["cwd"], tools)
        self.assertTrue(run["id_file"])
        with open(os.path.join(tools, ".ondrel-id")) as f:
            self.assertRegex(f.read(), r"^[0-9a-f]{32}\n$")
        app.wait_for(f"!!document.querySelector('{TERM} .xterm-helper-textarea')", timeout=30)
        self.assertEqual(confirm_in_terminal(self, "share_answer"), [{"cwd": tools, "shared": True}])
        # The shared folder's vault is proven on the team's cloud.
        assert_vault_proven(self, "team/tools")

        # Once the run ends the project is read again: its channel is listed.
        self.open_chat()
        app.wait_for(f"!!document.querySelector({json.dumps(TOOLS_ROW)})", timeout=90)
        self.assertEqual(app.execute(f"return document.querySelector({json.dumps(TOOLS_ROW)} + ' .tc-row-t').textContent;"),
                         "Team · team/tools")


def open_project_tasks(app, name, folder):
    app.key("ctrl+k")
    app.wait_for("!!document.querySelector('#pal-q')")
    app.send_keys("#pal-q", name)
    app.wait_for("(() => { const o = [...document.querySelectorAll('#pal-list [role=option]')]"
                 f".find(e => e.textContent.includes({json.dumps(app.shown_path(folder))})); o?.click(); return !!o; }})()", timeout=20)
    app.wait_for("document.getElementById('app').dataset.view === 'project'")
    app.wait_for("(() => { const t = [...document.querySelectorAll('[data-project-tab=\"tasks\"]')].find(e => e.offsetParent);"
                 " if (t?.classList.contains('is-on')) return true; t?.click(); return false; })()")


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class ShareWaitingForYes(unittest.TestCase):
    KEY = "cns_toolswaiting2345"

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-share-consent-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        world = TasksWorld()
        world.seed(os.path.join(cls.root, "home"))
        cls.world = world
        world.scenario(share_projects={world.local: "team/tools"},
                       cloud_json={"ok": True, "connected": True, "user": {"id": "ada@example.org"},
                                   "org": {"id": "acme"}, "role": "owner", "org_slug": "acme",
                                   "instance": {"id": "inst-1"}, "web_url": "https://ondrel.example",
                                   "url": "https://api.ondrel.example"})
        # An earlier share of "tools" was left waiting for the person's yes.
        write_json(os.path.join(world.data, "standin-state.json"), {"share_waiting": {world.local: cls.KEY}})
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=world.home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    log = ShareAndVaultChannel.log

    def test_the_waiting_share_opens_its_consent_page(self):
        app = self.app
        tools = self.world.local
        open_project_tasks(app, "tools", tools)
        button = f".tk-ptab-share ~ [data-share-project={json.dumps(tools)}]"
        app.wait_for(f"document.querySelector({json.dumps(button)})?.textContent === 'Waiting for your yes'", timeout=90)
        self.assertIn("Waiting for your yes", app.text_content(".tk-ptab-share"))
        js_click(app, button)
        # The same questions as any share, the default focused each time
        # (Enter takes it); then the run is the request's consent page.
        for title in ("Share “tools” without an online repository?", "Share “tools” with "):
            app.wait_for(f"document.querySelector('.ui-dialog h2')?.textContent.startsWith({json.dumps(title)})",
                         timeout=30)
            self.assertEqual(app.execute("return document.activeElement?.dataset.action;"), "share")
            app.key("Return")
            app.wait_for(f"!document.querySelector('.ui-dialog h2')?.textContent.startsWith({json.dumps(title)})",
                         timeout=30)
        deadline = time.time() + 60
        while time.time() < deadline and not self.log("consent"):
            time.sleep(0.2)
        self.assertEqual(self.log("consent"), [{"key": self.KEY, "folder": tools, "cwd": tools}])
        self.assertEqual(self.log("share_run"), [])
        with open(os.path.join(tools, ".ondrel-id")) as f:
            self.assertRegex(f.read(), r"^[0-9a-f]{32}\n$")
        app.wait_for(f"(document.querySelector('{TERM} .xterm-rows')?.textContent || '').includes('to confirm:')", timeout=30)
        self.assertIn(self.KEY, app.text_content(f"{TERM} .xterm-rows"))
        app.screenshot("share-consent-page")
        self.assertEqual(confirm_in_terminal(self, "consent_answer"), [{"cwd": tools, "shared": True}])
        # The yes ends the run: the vault is proven on the team's cloud.
        assert_vault_proven(self, "team/tools")


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class PersonalPlanChat(unittest.TestCase):
    """On a personal plan the Chat view offers the Team plan: "Change plan"
    for an account that already pays, as its plan usage record says."""
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-team-plan-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        world = TasksWorld()
        world.seed(os.path.join(cls.root, "home"))
        usage = {"contract": "local-read/1", "kind": "cloud.usage", "plan": "personal",
                 "quotas": {"private_vaults": {"limit": 3, "used": 3, "state": "full", "next_step": "top_up"},
                            "bus_messages": {"limit": 1000, "used": 10, "state": "ok"}}}
        world.scenario(
            routes=[{"kind": "cloud.usage", "method": "GET", "path": "/v1/local/cloud/usage"}],
            route_bodies={"cloud.usage": {"body": json.dumps(usage)}},
            # The tool's command line answers the same record: a read made
            # before its service answers goes there instead.
            usage_cli={"json": usage},
            cloud_json={"ok": True, "connected": True, "user": {"id": "ada@example.org"}, "org": {"id": "acme"},
                        "role": "owner", "org_slug": "acme", "instance": {"id": "inst-1"}, "plan": "personal",
                        "web_url": "https://ondrel.example"})
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=world.home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def test_a_paying_account_changes_its_plan(self):
        app = self.app
        app.wait_for("document.querySelector(\"#side [data-go='teamchat']\") !== null", timeout=60)
        app.execute("document.querySelector(\"#side [data-go='teamchat']\").click();")
        app.wait_for("document.querySelector('.tc-empty-page h3')?.textContent === 'No team yet'", timeout=60)
        app.wait_for("document.querySelector('[data-tc-plan]')?.textContent === 'Change plan'", timeout=60)
        app.screenshot("chat-change-plan")


if __name__ == "__main__":
    unittest.main()
