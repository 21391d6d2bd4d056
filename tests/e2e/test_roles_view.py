"""Settings › Roles in the real application: a role made in the editor and
the Developer edited there are saved whole into roles.json, keeping what
was saved elsewhere while the editor was open; a session started from the
composer in the edited role runs the real Claude Code with the role's
model, tool lists and permission, under its rights, which the rights hook
holds it to. An agent over ACP or Claude Code's chat started in a role on
Ondrel's models is refused with the role's sentence, in its pane, before
the agent starts."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import struct
import unittest
import zlib

from base import BootedTestCase, _Display, acp_received, choose_option, claude_process, standin_log, start_acp_world
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")


def fill(app, css, text):
    """Types into a field as the person would: its value, then the input event."""
    app.execute("const el = document.querySelector(arguments[0]); el.value = arguments[1];"
                "el.dispatchEvent(new Event('input', {bubbles: true}));", css, text)


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class RoleEditorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = os.path.realpath(tempfile.mkdtemp(prefix="ondrel-e2e-roles-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.outside = os.path.join(cls.tmp, "outside", "denied.txt")
        os.makedirs(os.path.dirname(cls.outside))
        cls.model = rig.start_model([
            {"text": "Writing.", "tool_use": {"name": "Write", "input": {"file_path": cls.outside, "content": "no"}}},
            {"text": "Done."},
        ], cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        cls.ondrel_data = os.path.join(cls.home.path, ".ondrel")
        os.makedirs(cls.ondrel_data)
        # A companion tool whose rights hook enforces rights.
        shutil.copy2(STANDIN, os.path.join(cls.home.bin, "ondrel"))
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        # The Developer writes only its own sandbox and review folders (the
        # editor keeps a role's rights as they are).
        registry = cls.app.invoke("roles_load")["ok"]
        for role in registry["roles"]:
            if role["id"] == "developer":
                role["profile"]["write"] = ["sandbox", "review_records"]
        assert "ok" in cls.app.invoke("roles_save", {"registry": registry})

    def stored(self):
        with open(os.path.join(self.app.data_dir, "roles.json")) as f:
            return {r["id"]: r for r in json.load(f)["roles"]}

    def test_roles_made_in_the_editor_start_with_their_model_tools_and_rights(self):
        self.app.open_settings_tab("roles")
        self.app.wait_for("!!document.querySelector('[data-role-edit=\"developer\"]')", timeout=30)
        count = len(self.stored())

        # ---- a new role: a refused save says why, a good one is written whole
        self.app.click("#set-role-new")
        self.app.wait_for("!!document.getElementById('role-f-name')")
        fill(self.app, "#role-f-name", "  Checker  ")
        fill(self.app, "#role-f-model-text", "sonnet [1m]")
        self.app.click("#role-save")
        self.app.wait_for("document.getElementById('set-roles-error')?.textContent !== ''", timeout=20)
        self.assertEqual(self.app.text("#set-roles-error"),
                         "\u201cChecker\u201d: the model is an alias like opus or a model name.")
        fill(self.app, "#role-f-model-text", "haiku")
        fill(self.app, "#role-f-allow", "Read, , Grep")
        fill(self.app, "#role-f-rules", "Say what you checked.\n\nNever push.")
        choose_option(self.app, "#role-f-permission", "Plans, changes nothing")
        self.app.screenshot("roles-editor-new")
        self.app.click("#role-save")
        self.app.wait_for("!!document.getElementById('set-role-checker')", timeout=20)
        checker = self.stored()["checker"]
        self.assertEqual((checker["name"], checker["model"], checker["permission"]), ("Checker", "haiku", "plan"))
        self.assertEqual((checker["allow"], checker["skills"], checker["rules"]),
                         (["Read", "Grep"], ["ondrel"], ["Say what you checked.", "Never push."]))
        self.assertEqual(len(self.stored()), count + 1)

        # ---- the Developer edited while roles.json changes elsewhere
        self.app.click("[data-role-edit='developer']")
        self.app.wait_for("document.getElementById('role-f-id')?.value === 'developer'")
        fill(self.app, "#role-f-model-text", "haiku")
        fill(self.app, "#role-f-allow", "Write")
        fill(self.app, "#role-f-deny", "WebFetch")
        choose_option(self.app, "#role-f-permission", "Accepts edits")
        elsewhere = self.app.invoke("roles_load")["ok"]
        for role in elsewhere["roles"]:
            if role["id"] == "checker":
                role["effort"] = "high"
        self.assertIn("ok", self.app.invoke("roles_save", {"registry": elsewhere}))
        try:
            # Clicked again if the press was lost to a redraw (the roles' own reads land meanwhile).
            self.app.click_until("#role-save", "!document.getElementById('set-role-editor')", timeout=20)
        except AssertionError:
            # What the editor says when it stays open (a refusal shows above it).
            self.app.screenshot("roles-editor-stayed")
            said = self.app.execute("return [document.getElementById('set-roles-error')?.textContent,"
                                    " document.getElementById('role-save')?.disabled];")
            self.fail(f"the editor stayed open: error {said[0]!r}, Save disabled {said[1]!r}")
        stored = self.stored()
        developer = stored["developer"]
        self.assertEqual((developer["model"], developer["allow"], developer["deny"], developer["permission"]),
                         ("haiku", ["Write"], ["WebFetch"], "acceptEdits"))
        self.assertEqual(developer["profile"]["write"], ["sandbox", "review_records"])
        self.assertEqual(stored["checker"]["effort"], "high")
        self.app.screenshot("roles-list")

        # ---- a session started from the composer in the Developer role
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["git", "init", "-q", folder], check=True)
        self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.app.wait_for("JSON.parse(document.getElementById('compose-role')?.dataset.options ?? '[]')"
                          ".some(o => o.value === 'checker')", timeout=30)
        self.app.execute("document.getElementById('compose-folder').value = arguments[0];"
                         "document.getElementById('compose-goal').value = 'Write the file.';", folder)
        self.app.click("#compose-agent [data-id='claude']")
        choose_option(self.app, "#compose-role", "Developer")
        self.app.screenshot("compose-role")
        self.app.click("#compose-start")
        sid = self.app.wait_for("document.querySelector('#side-sessions [data-session]')?.dataset.session", timeout=30)
        deadline = time.time() + 90
        argv = env = None
        while time.time() < deadline and not argv:
            _, argv, env = claude_process(lambda argv, env: env.get("ONDREL_WS_SESSION") == sid)
            time.sleep(0.3)
        self.assertTrue(argv, "Claude Code did not start")
        self.assertEqual(argv[argv.index("--model") + 1], "haiku")
        self.assertEqual(argv[argv.index("--allowedTools") + 1], "Write")
        self.assertEqual(argv[argv.index("--disallowedTools") + 1], "WebFetch")
        self.assertEqual(argv[argv.index("--permission-mode") + 1], "acceptEdits")
        rights_file = env.get("ONDREL_RIGHTS_FILE")
        self.assertTrue(rights_file and os.path.exists(rights_file), env)
        with open(rights_file) as f:
            self.assertEqual(json.load(f)["profile"]["id"], "developer")

        # ---- the Developer's brief in Settings is the one the session got
        told = argv[argv.index("--append-system-prompt") + 1]
        self.app.open_settings_tab("roles")
        self.app.wait_for("!!document.querySelector('[data-role-brief=\"developer\"]')", timeout=30)
        self.app.pointer_click("[data-role-brief='developer']")
        self.app.wait_for("!!document.querySelector('#set-role-developer .ui-code')", timeout=30)
        preview = self.app.execute("return document.querySelector('#set-role-developer .ui-code code').textContent;")
        self.assertIn("Commit your work on your branch", preview)
        self.assertTrue(told.startswith(preview), f"the session was told:\n{told}\n\nthe preview says:\n{preview}")
        self.assertIn("For a session in project", self.app.text_content("#set-role-developer"))
        self.app.execute("document.getElementById('set-role-developer').scrollIntoView();")
        self.app.screenshot("roles-brief")

        # ---- the hook holds it to its rights: the Write outside is denied
        deadline = time.time() + 120
        while time.time() < deadline and len(self.model.requests("turn")) < 2:
            time.sleep(0.3)
        judged = [e for e in standin_log(self.ondrel_data) if "hook_rights" in e and e["rights_file"] == rights_file]
        self.assertIn(self.outside, [e["hook_rights"].get("tool_input", {}).get("file_path") for e in judged])
        self.assertFalse(os.path.exists(self.outside))
        self.assertIn("lies outside the folders this role may write", json.dumps(self.model.requests("turn")[1]["body"]))
        self.assertIn("ok", self.app.invoke("kill_pty", {"id": sid}))


def png(path, width, height):
    """A plain red PNG of the given size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\xff\0\0" * width for _ in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class RoleAcpRefusalTest(BootedTestCase):
    @classmethod
    def setUpClass(cls):
        start_acp_world(cls, {"turns": [{"updates": []}]}, "ondrel-e2e-roles-acp-")

    def test_the_picture_is_kept_as_a_square_png(self):
        picture = os.path.join(self.tmp, "wide.png")
        png(picture, 300, 200)
        self.app.open_settings_tab("roles")
        self.app.wait_for("!!document.getElementById('set-avatar-file')", timeout=30)
        self.app.send_keys("#set-avatar-file", picture)
        self.app.wait_for("!!document.getElementById('set-avatar-img')", timeout=30)
        self.app.execute("document.getElementById('set-avatar').scrollIntoView();")
        self.app.screenshot("roles-avatar")
        with open(os.path.join(self.app.data_dir, "avatar.png"), "rb") as f:
            head = f.read(24)
        self.assertEqual((head[:8], struct.unpack(">II", head[16:24])), (b"\x89PNG\r\n\x1a\n", (256, 256)))
        self.assertEqual(self.app.invoke("load_avatar")["ok"],
                         self.app.execute("return document.getElementById('set-avatar-img').src.split(',')[1];"))
        # Settings can draw itself again just after the picture shows: a
        # click then is lost with the button it pressed.
        self.app.click_until("#set-avatar-remove", "!document.getElementById('set-avatar-img')", timeout=20)
        self.assertFalse(os.path.exists(os.path.join(self.app.data_dir, "avatar.png")))

    def test_the_editor_holds_no_more_than_each_field_takes(self):
        self.app.open_settings_tab("roles")
        self.app.wait_for("!!document.querySelector('[data-role-edit=\"developer\"]')", timeout=30)
        self.app.click_until("#set-role-new", "!!document.getElementById('role-f-name')", timeout=20)
        value = "return document.querySelector(arguments[0]).value;"
        for css, typed, kept in (("#role-f-name", "\U0001f642" * 40, "\U0001f642" * 32),
                                 ("#role-f-model-text", "m" * 70, "m" * 64)):
            fill(self.app, css, typed)
            self.assertEqual(self.app.execute(value, css), kept)
        # A new role's id is made from its name.
        self.assertFalse(self.app.execute("return !!document.getElementById('role-f-id');"))
        self.app.click("#role-cancel")

    def test_a_start_in_a_role_on_ondrel_models_is_refused_and_says_why(self):
        registry = self.app.invoke("roles_load")["ok"]
        kept = json.loads(json.dumps(registry))
        registry["roles"].append({"id": "scout", "name": "Scout", "model": "kimi-k2", "source": "ondrel"})
        self.assertIn("ok", self.app.invoke("roles_save", {"registry": registry}))
        self.addCleanup(lambda: self.app.invoke("roles_save", {"registry": kept}))
        remedy = "choose \u201cYour subscription\u201d for it under Settings \u203a Roles."
        cases = (
            ("acp:gemini", "Look around.", "The role \u201cScout\u201d runs on a model from Ondrel, which runs with "
             "Claude Code only, so this session did not start. Start it on Claude Code, or " + remedy),
            # Not connected to the team's cloud, Ondrel serves no models.
            ("claude-chat", "Look closer.", "The role \u201cScout\u201d runs on a model from Ondrel, and Ondrel "
             "cannot serve those models right now, so this session did not start. Start it again in a moment, or "
             + remedy),
        )
        for agent, goal, sentence in cases:
            with self.subTest(agent=agent):
                # Saved outside the page: the composer reads the roles when it opens.
                self.app.open_settings_tab("roles")
                self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
                self.app.wait_for("document.querySelector(\"#compose-agent [data-id='acp:gemini']\")", timeout=60)
                self.app.wait_for("JSON.parse(document.getElementById('compose-role')?.dataset.options ?? '[]')"
                                  ".some(o => o.value === 'scout')", timeout=30)
                self.app.execute("document.getElementById('compose-folder').value = arguments[0];"
                                 "document.getElementById('compose-goal').value = arguments[1];", self.folder, goal)
                self.app.click(f"#compose-agent [data-id='{agent}']")
                choose_option(self.app, "#compose-role", "Scout")
                self.app.click("#compose-start")
                self.app.wait_for("document.getElementById('agent-pane')?.textContent.includes(arguments[0])"
                                  .replace("arguments[0]", json.dumps(sentence)), timeout=30)
                self.app.wait_for("[...document.querySelectorAll('.ui-toast-t')].some(t => t.textContent.endsWith("
                                  + json.dumps(sentence) + "))")
                self.app.screenshot(f"roles-refused-{agent.replace(':', '-')}")
        self.assertEqual(acp_received(self.log, "session/new"), [])

    def test_the_persons_own_acp_session_in_a_role_hands_nothing_over(self):
        # Started by the person with no task, the agent works for them in the
        # chat: its brief says so and names no hand-over to other roles. Role
        # rights are off, as they must be for an agent other than Claude Code.
        registry = self.app.invoke("roles_load")["ok"]
        registry["enforce_rights"] = False
        self.assertIn("ok", self.app.invoke("roles_save", {"registry": registry}))
        self.app.open_settings_tab("roles")
        self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.app.wait_for("document.querySelector(\"#compose-agent [data-id='acp:gemini']\")", timeout=60)
        self.app.wait_for("JSON.parse(document.getElementById('compose-role')?.dataset.options ?? '[]')"
                          ".some(o => o.value === 'developer')", timeout=30)
        self.app.execute("document.getElementById('compose-folder').value = arguments[0];"
                         "document.getElementById('compose-goal').value = 'Fix the parser.';", self.folder)
        self.app.click("#compose-agent [data-id='acp:gemini']")
        choose_option(self.app, "#compose-role", "Developer")
        self.app.click("#compose-start")
        deadline = time.time() + 60
        while time.time() < deadline and not acp_received(self.log, "session/prompt"):
            time.sleep(0.3)
        prompts = acp_received(self.log, "session/prompt")
        self.assertTrue(prompts, "the agent was sent no message")
        first = "".join(p.get("text", "") for p in prompts[0]["params"]["prompt"])
        self.assertTrue(first.startswith("Your role in Ondrel: Developer (developer"), first)
        self.assertIn("Your result goes to the person in this chat; hand nothing over to other roles.", first)
        self.assertIn("so the person sees the result", first)
        self.assertNotIn("Hand-over:", first)
        self.assertTrue(first.endswith("Fix the parser."), first)
        self.app.screenshot("roles-acp-solo-brief")


if __name__ == "__main__":
    unittest.main()
