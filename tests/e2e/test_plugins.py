"""The Plugins page in the real application: every agent's MCP servers read
from a HOME with real-shaped settings files, literal secrets masked, the
files that do not read named, and a switch whose result the real Claude
Code reads back with its own `mcp list`."""
import json
import os
import shutil
import stat
import subprocess
import sys
import time
import unittest

from base import BootedTestCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

TOKEN = "ghp_" + "x" * 36

SERVERS = {
    ".codex/config.toml": '[mcp_servers.codexdocs]\ncommand = "docs"\n',
    ".cursor/mcp.json": {"mcpServers": {"cursorweb": {"url": "https://cursor.example/mcp"}}},
    ".qwen/settings.json": {"mcpServers": {"qwenfs": {"command": "fs"}}},
    ".copilot/mcp-config.json": {"mcpServers": {"copilotgh": {"type": "local", "command": "gh",
                                                               "env": {"GH": TOKEN, "REF": "${GH_TOKEN}",
                                                                       "OP": "op://vault/gh/token"}}}},
}


def write(home, rel, content):
    path = os.path.join(home, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content if isinstance(content, str) else json.dumps(content, indent=2) + "\n")
    return path


class PluginsPage(BootedTestCase):
    def show_plugins(self):
        self.app.execute("document.querySelector('#side-nav [data-view=\"plugins\"]').click();")
        self.app.wait_for("!document.getElementById('view-plugins').hidden")

    def test_page_groups_servers_masks_secrets_and_names_unreadable_files(self):
        home = self.app.home
        for rel, content in SERVERS.items():
            write(home, rel, content)
        write(home, ".claude.json", "{ broken")
        os.makedirs(os.path.join(home, ".gemini", "settings.json"), exist_ok=True)
        self.show_plugins()
        self.app.wait_for("document.querySelector('#view-plugins .plugins-group') !== null", timeout=30)
        groups = self.app.execute("return [...document.querySelectorAll('#view-plugins .plugins-group')]"
                                  ".map(g => g.dataset.group);")
        self.assertEqual(groups[:4], ["codex", "cursor", "qwen", "copilot"])
        text = self.app.execute("return document.getElementById('view-plugins').innerText;")
        self.assertIn("2 settings files do not read", text)
        details = self.app.execute("return document.getElementById('view-plugins').innerHTML;")
        self.assertNotIn(TOKEN, details)
        self.assertIn("${GH_TOKEN}", details)
        self.assertIn("op://vault/gh/token", details)
        # The filter keeps the rows whose text has every word.
        self.app.send_keys("#plugins-filter", "cursor")
        self.app.wait_for("[...document.querySelectorAll('#view-plugins .plugins-row')]"
                          ".filter(r => !r.hidden).length === 1")
        shutil.rmtree(os.path.join(home, ".gemini"))

    def test_switching_off_a_claude_server_is_what_claude_code_reads(self):
        home = self.app.home
        claude_json = write(home, ".claude.json", {"mcpServers": {"keep": {"command": "true"},
                                                                  "drop": {"command": "true"}}})
        r = self.app.invoke("plugins_mcp_set_enabled", {"cwd": None, "agent": "claude", "scope": "user",
                                                        "name": "drop", "on": False})
        self.assertEqual(r, {"ok": None})
        with open(claude_json) as f:
            self.assertEqual(list(json.load(f)["mcpServers"]), ["keep"])
        disabled = os.path.join(self.app.data_dir, "plugins", "disabled.json")
        self.assertEqual(stat.S_IMODE(os.stat(disabled).st_mode), 0o600)
        claude = rig.claude_binary()
        if claude:
            env = dict(os.environ, HOME=home)
            env.pop("CLAUDE_CONFIG_DIR", None)
            listed = subprocess.run([claude, "mcp", "list"], env=env, capture_output=True, text=True, timeout=120)
            self.assertIn("keep", listed.stdout)
            self.assertNotIn("drop", listed.stdout)
        r = self.app.invoke("plugins_mcp_set_enabled", {"cwd": None, "agent": "claude", "scope": "user",
                                                        "name": "drop", "on": True})
        self.assertEqual(r, {"ok": None})
        with open(claude_json) as f:
            self.assertEqual(list(json.load(f)["mcpServers"]), ["keep", "drop"])

    def test_removal_waits_for_undo_and_settles(self):
        path = write(self.app.home, ".cursor/mcp.json", {"mcpServers": {"a": {"command": "x"}, "b": {"command": "y"}}})
        with open(path, "rb") as f:
            before = f.read()
        place = {"cwd": None, "agent": "cursor", "scope": "user", "name": "a"}
        due = self.app.invoke("plugins_mcp_remove", place)["ok"]["due"]
        self.assertEqual(self.app.invoke("plugins_mcp_undo", place), {"ok": True})
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        due = self.app.invoke("plugins_mcp_remove", place)["ok"]["due"]
        time.sleep(max(0, due / 1000 - time.time()) + 0.2)
        self.assertEqual(self.app.invoke("plugins_mcp_settle", {}), {"ok": []})
        with open(path) as f:
            self.assertEqual(list(json.load(f)["mcpServers"]), ["b"])


if __name__ == "__main__":
    unittest.main()
