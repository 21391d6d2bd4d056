"""A worker with role rights, started by the real application with the real
Claude Code against the scripted model: a companion whose rights hook is
missing refuses the start and Settings › Roles says why; with the hook the
worker starts with its rights file, folder variables, worker arguments and
MCP file, the hook denies a Write outside the role's folders and lets one
inside them through, and the MCP file goes when the session ends."""
import json
import os
import subprocess
import shutil
import stat
import sys
import tempfile
import time
import unittest
import uuid

from base import _Display, claude_process
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402


def siphash13_zero(data: bytes) -> int:
    """SipHash-1-3 with both keys zero, as the app names a worker's branch."""
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask  # noqa: E731
    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    n = len(data)
    whole = n - n % 8
    for i in range(0, whole, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m; rnd(); v[0] ^= m
    last = ((n & 0xFF) << 56) | int.from_bytes(data[whole:], "little")
    v[3] ^= last; rnd(); v[0] ^= last
    v[2] ^= 0xFF
    for _ in range(3):
        rnd()
    return v[0] ^ v[1] ^ v[2] ^ v[3]

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class RightsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = os.path.realpath(tempfile.mkdtemp(prefix="ondrel-e2e-rights-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        # The script names the session's own sandbox, so the session id and
        # the application's data folder (below the rig's HOME) come first.
        cls.sid = str(uuid.uuid4())
        data = os.path.join(cls.tmp, "home", ".local", "share", "com.ondrel.workspace")
        cls.sandbox = os.path.join(data, "session-folders", cls.sid, "sandbox")
        cls.inside = os.path.join(cls.sandbox, "allowed.txt")
        cls.outside = os.path.join(cls.tmp, "outside", "denied.txt")
        os.makedirs(os.path.dirname(cls.outside))
        cls.model = rig.start_model([
            {"text": "Outside first.", "tool_use": {"name": "Write", "input": {"file_path": cls.outside,
                                                                             "content": "no"}}},
            {"text": "Now inside.", "tool_use": {"name": "Write", "input": {"file_path": cls.inside,
                                                                          "content": "yes"}}},
            {"text": "Both tried."},
        ], cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        cls.ondrel_data = os.path.join(cls.home.path, ".ondrel")
        os.makedirs(cls.ondrel_data)
        cls.tool = os.path.join(cls.home.bin, "ondrel")
        os.symlink(STANDIN, cls.tool)
        cls.scenario({"rights_hook": "missing"})
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        # The person's Developer writes only its sandbox and review folders
        # (no worktree of its own) and may use Write without asking.
        registry = cls.app.invoke("roles_load")["ok"]
        for role in registry["roles"]:
            if role["id"] == "developer":
                role["profile"]["write"] = ["sandbox", "review_records"]
                role["allow"] = ["Write"]
                role["permission"] = "acceptEdits"
        assert "ok" in cls.app.invoke("roles_save", {"registry": registry})

    @classmethod
    def scenario(cls, doc):
        path = os.path.join(cls.ondrel_data, "standin-scenario.json")
        with open(path + ".tmp", "w") as f:
            json.dump(doc, f)
        os.replace(path + ".tmp", path)

    def standin_log(self):
        try:
            with open(os.path.join(self.ondrel_data, "standin.log")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def spawn(self, sid, folder, conversation):
        return self.app.invoke("spawn_session", {
            "id": sid, "kind": "claude", "cwd": folder, "claudeSessionId": conversation, "resume": False,
            "role": "developer", "prompt": "Write the two files.", "person": True, "cols": 120, "rows": 36})

    def test_rights_end_to_end(self):
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        data = self.app.data_dir

        # ---- the companion has no rights hook: Settings says so, the start is refused
        self.app.open_settings_tab("roles")
        row = "#set-roles-rights .ui-setrow-s"
        self.app.wait_for(f"document.querySelector('{row}')?.textContent.includes('has no')", timeout=30)
        self.assertEqual(self.app.text(row),
                         "This computer's Ondrel has no `ondrel hook rights`. Sessions with a built-in role do not "
                         "start until Ondrel can enforce their rights, or until you turn this off.")
        self.app.screenshot("rights-settings-missing-hook")
        # The switch turns enforcement off in roles.json and on again.
        self.app.click("#set-enforce-rights")
        self.app.wait_for(f"document.querySelector('{row}')?.textContent.startsWith('Off:')", timeout=30)
        self.assertIs(self.app.invoke("roles_load")["ok"]["enforce_rights"], False)
        self.app.click("#set-enforce-rights")
        self.app.wait_for(f"document.querySelector('{row}')?.textContent.includes('has no')", timeout=30)
        self.assertIs(self.app.invoke("roles_load")["ok"]["enforce_rights"], True)
        refused = self.spawn(str(uuid.uuid4()), folder, str(uuid.uuid4()))
        self.assertIn("Role rights are on, but the Ondrel on this computer has no ondrel hook rights",
                      refused.get("err", ""), refused)

        # ---- a companion whose hook enforces rights (a new tool file)
        self.scenario({})
        os.remove(self.tool)
        shutil.copy2(STANDIN, self.tool)
        os.utime(self.tool)
        # A role that writes in a worktree of its own gets one beside the
        # main checkout; a folder in its place that is not that worktree
        # stops the start with a sentence.
        repo = os.path.join(self.home.path, "repo")
        subprocess.run(["git", "init", "-q", repo], check=True)
        subprocess.run(["git", "-C", repo, "-c", "user.name=T", "-c", "user.email=t@example.invalid",
                        "commit", "-q", "--allow-empty", "-m", "one"], check=True)
        own_id = str(uuid.uuid4())
        slug = "work-%08x" % (siphash13_zero(own_id.encode() + b"\xff") & 0xFFFFFFFF)
        os.makedirs(os.path.join(self.home.path, "repo-wt", slug, "in-the-way"))
        own = self.app.invoke("spawn_session", {
            "id": own_id, "kind": "claude", "cwd": repo, "claudeSessionId": str(uuid.uuid4()),
            "resume": False, "role": "spec_writer", "person": True, "cols": 120, "rows": 36})
        self.assertEqual(own.get("err"), "The worker's worktree could not be made: "
                         + os.path.realpath(os.path.join(self.home.path, "repo-wt", slug))
                         + " is there but is not this repository's worktree on feat/" + slug
                         + " The session was not started.")
        sid, sandbox, inside = self.sid, self.sandbox, self.inside
        self.assertEqual(os.path.join(data, "session-folders", sid, "sandbox"), sandbox)
        conversation = str(uuid.uuid4())
        started = self.spawn(sid, folder, conversation)
        self.assertIn("ok", started, started)

        deadline = time.time() + 90
        pid = None
        while time.time() < deadline and not pid:
            pid, argv, env = claude_process(lambda argv, env: conversation in argv)
            time.sleep(0.2)
        self.assertTrue(pid, "Claude Code did not start")
        rights_file = os.path.join(data, "rights", sid, "rights.json")
        self.assertEqual(env.get("ONDREL_RIGHTS_FILE"), rights_file)
        self.assertEqual(env.get("ONDREL_WS_SANDBOX"), sandbox)
        self.assertEqual(env.get("ONDREL_WS_REVIEW"), os.path.join(data, "session-folders", sid, "review"))
        self.assertNotIn("ONDREL_WS_BUILD", env)
        self.assertEqual(stat.S_IMODE(os.stat(rights_file).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(rights_file)).st_mode), 0o700)
        doc = json.load(open(rights_file))
        self.assertEqual(doc["profile"]["id"], "developer")
        self.assertEqual(doc["profile"]["write"], ["sandbox", "review_records"])
        self.assertEqual(doc["bindings"]["sandbox"], [sandbox])

        mcp = os.path.join(data, f"worker-mcp-{sid}.json")
        self.assertEqual(stat.S_IMODE(os.stat(mcp).st_mode), 0o600)
        config = json.load(open(mcp))
        self.assertEqual(config["mcpServers"]["cloud"]["headers"], {"X-WS-Session": sid})
        self.assertIn(mcp, argv)
        self.assertEqual(argv[argv.index("--allowedTools") + 1], "Write")
        self.assertEqual(argv[argv.index("--permission-mode") + 1], "acceptEdits")
        self.assertIn("--append-system-prompt", argv)

        # ---- the hook judges both writes
        deadline = time.time() + 120
        while time.time() < deadline and not os.path.exists(inside):
            time.sleep(0.3)
        self.assertTrue(os.path.exists(inside), json.dumps(self.standin_log()[-5:]))
        self.assertFalse(os.path.exists(self.outside))
        judged = [e for e in self.standin_log() if "hook_rights" in e and e["rights_file"] == rights_file]
        paths = [e["hook_rights"].get("tool_input", {}).get("file_path") for e in judged]
        self.assertIn(self.outside, paths)
        self.assertIn(inside, paths)
        deadline = time.time() + 60
        while time.time() < deadline and len(self.model.requests("turn")) < 3:
            time.sleep(0.3)
        told = json.dumps(self.model.requests("turn")[1]["body"])
        self.assertIn("lies outside the folders this role may write", told)

        # ---- the session ends: its MCP file goes
        self.assertIn("ok", self.app.invoke("kill_pty", {"id": sid}))
        self.assertFalse(os.path.exists(mcp))


if __name__ == "__main__":
    unittest.main()
