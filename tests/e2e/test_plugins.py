"""The Plugins page in the real application: every agent's MCP servers read
from a HOME with real-shaped settings files, literal secrets masked, the
files that do not read named, a switch whose result the real Claude Code
reads back with its own `mcp list`, and the Connectors tab against the
companion stand-in."""
import json
import os
import shutil
import stat
import subprocess
import sys
import time
import unittest

from base import STANDIN_DIR, BootedTestCase, StandinWorld, pick_folder
import harness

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
        # Its clear button sits inside the field and empties it.
        inside = self.app.execute(
            "const f = document.getElementById('plugins-filter').getBoundingClientRect();"
            "const x = document.querySelector('#view-plugins .ui-input-clear').getBoundingClientRect();"
            "return x.width > 0 && x.left >= f.left && x.right <= f.right && x.top >= f.top && x.bottom <= f.bottom;")
        self.assertTrue(inside)
        self.app.screenshot("plugins-filter")
        self.app.click("#view-plugins .ui-input-clear")
        self.app.wait_for("document.getElementById('plugins-filter').value === ''"
                          " && [...document.querySelectorAll('#view-plugins .plugins-row')].filter(r => !r.hidden).length > 1")
        # Drawn too narrow for its words, the field shows the short placeholder.
        placeholder = "document.getElementById('plugins-filter').placeholder"
        self.assertEqual(self.app.execute(f"return {placeholder};"), "Filter servers or tools")
        self.app.execute("document.head.insertAdjacentHTML('beforeend',"
                         " '<style id=\"narrow\">#view-plugins .ui-inputwrap { width: 70px !important; }</style>');")
        self.app.click("#view-plugins [role=tab][data-id=\"skills\"]")
        self.app.wait_for(f"{placeholder} === 'Filter'")
        self.app.execute("document.getElementById('narrow').remove();")
        self.app.click("#view-plugins [role=tab][data-id=\"servers\"]")
        self.app.wait_for(f"{placeholder} === 'Filter servers or tools'")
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


class LockedSwitch(BootedTestCase):
    def show_plugins(self):
        self.app.execute("document.querySelector('#side-nav [data-view=\"plugins\"]').click();")
        self.app.wait_for("!document.getElementById('view-plugins').hidden")

    def test_a_locked_switch_does_nothing_on_a_click_beside_its_knob(self):
        path = write(self.app.home, ".codex/config.toml", 'mcp_servers = { inline = { command = "x" } }\n')
        with open(path, "rb") as f:
            before = f.read()
        self.show_plugins()
        row = "#view-plugins .plugins-row[data-filter*='inline']"
        self.app.wait_for(f"!!document.querySelector(\"{row} [data-act=switch] button[disabled]\")", timeout=30)
        # The wrapper around the disabled knob takes the click.
        self.app.execute(f"document.querySelector(\"{row} [data-act=switch]\").click();")
        time.sleep(1)
        self.assertFalse(self.app.execute("return !!document.querySelector('.ui-toast.is-error');"))
        self.assertTrue(self.app.execute(f"return document.querySelector(\"{row} [data-act=switch] button\")"
                                         ".getAttribute('aria-checked') === 'true';"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)


class DoubleRemoval(BootedTestCase):
    """A second click on a row's trash button while its removal is sent."""

    def test_a_double_click_removes_once_and_undo_keeps_the_row(self):
        path = write(self.app.home, ".cursor/mcp.json", {"mcpServers": {"dd": {"command": "x"}, "ee": {"command": "y"}}})
        with open(path, "rb") as f:
            before = f.read()
        row = "[...document.querySelectorAll('#view-plugins .plugins-row')].find(r => r.dataset.key.endsWith('\\u001fdd'))"
        self.app.execute("document.querySelector('#side-nav [data-view=\"plugins\"]').click();")
        self.app.wait_for(f"!!({row})", timeout=30)
        # The second click lands while the first call runs.
        self.app.execute(f"const b = {row}.querySelector('[data-act=\"remove\"]'); b.click(); b.click();")
        self.app.wait_for(f"!({row}) && document.querySelector('.ui-toast')?.textContent.includes('Removed dd')")
        self.app.execute("[...document.querySelectorAll('.ui-toast button')].find(b => b.textContent.includes('Undo')).click();")
        self.app.wait_for(f"!!({row})", timeout=10)
        # No timer of the removal is left to drop the row again.
        self.app.execute(f"window.ddGone = false; new MutationObserver(() => {{ if (!({row})) window.ddGone = true; }})"
                         ".observe(document.getElementById('view-plugins'), {childList: true, subtree: true});")
        time.sleep(6)
        self.assertFalse(self.app.execute("return window.ddGone;"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)


class RemovalInTheWindow(BootedTestCase):
    """Removing rows with the trash button and taking one back with Undo."""

    def test_undo_in_the_window_brings_the_row_back_after_another_removal_settled(self):
        path = write(self.app.home, ".cursor/mcp.json",
                     {"mcpServers": {"aa": {"command": "x"}, "bb": {"command": "y"}, "cc": {"command": "z"}}})
        row = "[...document.querySelectorAll('#view-plugins .plugins-row')].find(r => r.dataset.key.endsWith('\\u001f{}'))"
        self.app.execute("document.querySelector('#side-nav [data-view=\"plugins\"]').click();")
        self.app.wait_for(f"!!({row.format('bb')})", timeout=30)
        self.app.execute(f"{row.format('aa')}.querySelector('[data-act=\"remove\"]').click();")
        self.app.wait_for(f"!({row.format('aa')})")
        time.sleep(2.5)
        self.app.execute(f"{row.format('bb')}.querySelector('[data-act=\"remove\"]').click();")
        self.app.wait_for(f"!({row.format('bb')}) && document.querySelector('.ui-toast')?.textContent.includes('Removed bb')")
        # aa's grace period ends first: settled, and the view read again
        # while bb is still pending.
        deadline = time.time() + 10
        while time.time() < deadline:
            with open(path) as f:
                if "aa" not in json.load(f)["mcpServers"]:
                    break
            time.sleep(0.1)
        time.sleep(0.5)
        self.app.execute("[...document.querySelectorAll('.ui-toast button')].find(b => b.textContent.includes('Undo')).click();")
        self.app.wait_for(f"!!({row.format('bb')})", timeout=10)
        self.assertFalse(self.app.execute(f"return !!({row.format('aa')});"))
        with open(path) as f:
            self.assertEqual(list(json.load(f)["mcpServers"]), ["bb", "cc"])
        # A removal the command refuses shows its own sentence after the lead.
        write(self.app.home, ".cursor/mcp.json", {"mcpServers": {"bb": {"command": "y"}}})
        self.app.execute(f"{row.format('cc')}.querySelector('[data-act=\"remove\"]').click();")
        self.app.wait_for("document.querySelector('.ui-toast.is-error')?.textContent"
                          " === 'cc was not removed. cc is not configured any more.'", timeout=10)


class ServerTest(BootedTestCase):
    """Test on a row runs the server as the agent has it, after asking once
    for a definition the person did not write in Claude Code's own files."""
    ROW = "[...document.querySelectorAll('#view-plugins .plugins-row')].find(r => r.textContent.includes('scripted'))"

    def define(self, mode):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugins", "scripted_mcp.py")
        write(self.app.home, ".cursor/mcp.json",
              {"mcpServers": {"scripted": {"command": "/usr/bin/python3", "args": [script, mode]}}})

    def press_test(self):
        self.app.execute(f"{self.ROW}.querySelector('[data-act=\"test\"]').click();")

    def status(self):
        return self.app.execute(f"return {self.ROW}?.querySelector('.plugins-status')?.textContent;")

    def test_asks_once_runs_and_asks_again_after_an_edit(self):
        self.define("noise")
        self.app.execute("document.querySelector('#side-nav [data-view=\"plugins\"]').click();")
        self.app.wait_for(f"!!({self.ROW})", timeout=30)
        self.assertEqual(self.status(), "Not tested")
        self.press_test()
        self.app.wait_for("document.querySelector('.ui-dialog h2')?.textContent === 'Test scripted?'", timeout=30)
        lines = self.app.execute("return [...document.querySelectorAll('.ui-dialog-b p')].map(p => p.textContent);")
        self.assertEqual(lines[0], "This runs a program defined in Cursor’s own settings (~/.cursor/mcp.json).")
        self.assertEqual(lines[1], "Program: /usr/bin/python3")
        self.app.screenshot("plugins-test-question")
        self.app.click(".ui-dialog [data-action=\"run\"]")
        self.app.wait_for(f"{self.ROW}.querySelector('.plugins-status').textContent === '75 tools'", timeout=60)
        self.app.screenshot("plugins-test-passed")
        # Trusted now: the next test runs without a question.
        self.press_test()
        self.app.wait_for(f"{self.ROW}.querySelector('.plugins-status').textContent === '75 tools'"
                          " && !document.querySelector('.ui-dialog')", timeout=60)
        # An edited definition is asked about again; closing the question
        # keeps the row's last result.
        self.define("env")
        self.app.execute("document.querySelector('#side-nav [data-view=\"plugins\"]').click();")
        self.press_test()
        self.app.wait_for("document.querySelector('.ui-dialog h2')?.textContent === 'Test scripted?'", timeout=30)
        self.app.click(".ui-dialog [data-action=\"cancel\"]")
        self.app.wait_for(f"{self.ROW}.querySelector('.plugins-status').textContent === '75 tools'", timeout=30)


class SlowServerTest(BootedTestCase):
    """A server that logs a line and starts slowly is tested to its answer,
    which lands on its row although the view was read again meanwhile."""

    def test_waits_through_a_log_line_and_a_quiet_start(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugins", "scripted_mcp.py")
        write(self.app.home, ".cursor/mcp.json",
              {"mcpServers": {"slowone": {"command": "/usr/bin/python3", "args": [script, "slowstart"]},
                              "spare": {"command": "/bin/true"}}})
        row = "[...document.querySelectorAll('#view-plugins .plugins-row')].find(r => r.dataset.key.endsWith('\\u001f{}'))"
        self.app.pointer_click("#side-nav [data-view='plugins']")
        self.app.wait_for(f"!!({row.format('spare')})", timeout=30)
        self.app.execute(f"{row.format('slowone')}.querySelector('[data-act=\"test\"]').click();")
        self.app.wait_for("document.querySelector('.ui-dialog h2')?.textContent === 'Test slowone?'", timeout=30)
        self.app.pointer_click(".ui-dialog [data-action='run']")
        # Another row's removal settles and reads the view again while the
        # test runs; the answer still lands on the row.
        status = f"{row.format('slowone')}.querySelector('.plugins-status').textContent"
        self.app.wait_for(f"{status} === 'Testing'", timeout=10)
        self.app.execute(f"{row.format('spare')}.querySelector('[data-act=\"remove\"]').click();")
        self.app.wait_for(f"!({row.format('spare')})")
        self.app.wait_for(f"{status} === '75 tools'", timeout=60)
        self.app.screenshot("plugins-test-slow-start")


class AddSheetSteps:
    """What a person does on the plugins page and in the Add MCP server sheet."""

    def show_plugins(self):
        self.app.execute("document.querySelector('#side-nav [data-view=\"plugins\"]').click();")
        self.app.wait_for("!document.getElementById('view-plugins').hidden")
        self.app.wait_for("!!document.querySelector('#view-plugins [data-act=\"add-server\"]:not([disabled])')",
                          timeout=30)

    def choose(self, select_id, label):
        self.app.click(f"#{select_id}")
        self.app.wait_for("!!document.querySelector('.ui-menu')")
        self.app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                         ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === arguments[0]).click();",
                         label)
        self.app.wait_for(f"document.getElementById('{select_id}').dataset.value !== ''"
                          f" && document.querySelector('#{select_id} .ui-select-v').textContent === {json.dumps(label)}")

    def fill(self, values):
        for css, text in values.items():
            self.app.execute("const e = document.querySelector(arguments[0]); e.value = arguments[1];", css, text)

    def field_error(self, field):
        return self.app.execute(f"const e = document.getElementById('pa-{field}-err'); return e.hidden ? '' : e.textContent;")

    def submit(self):
        self.app.click('.ui-dialog [data-action="add"]')


class AddForms(AddSheetSteps, BootedTestCase):
    """The Add MCP server sheet and the Add skill dialog, driven as a person
    would: the sheet's own checks, the core's refusal under its field, and
    the entries each agent's file gets."""

    def test_add_server_sheet_writes_each_agents_shape(self):
        home = self.app.home
        for folder in (".copilot", ".gemini"):
            os.makedirs(os.path.join(home, folder), exist_ok=True)
        write(home, ".codex/config.toml", 'mcp_servers = { inline = { command = "x" } }\n')
        self.show_plugins()
        self.app.click('#view-plugins [data-act="add-server"]')
        self.app.wait_for("document.activeElement && document.activeElement.id === 'pa-name'")
        self.app.screenshot("plugins-add-server-sheet")
        # The sheet's own check names the field and keeps the sheet open.
        self.submit()
        self.app.wait_for("!document.getElementById('pa-name-err').hidden")
        self.assertEqual(self.field_error("name"), "Letters, digits, _ - and . only, up to 64.")

        self.choose("pa-agent", "Copilot CLI · All projects")
        self.fill({"#pa-name": "ghlocal", "#pa-target": "gh", "#pa-args": "mcp\nserve\n",
                   "#pa-env": "GH_TOKEN=${GH_TOKEN}"})
        self.app.screenshot("plugins-add-server-filled")
        self.submit()
        self.app.wait_for("!document.querySelector('.ui-dialog')", timeout=30)
        self.app.wait_for("document.body.innerText.includes('Added ghlocal to Copilot CLI')")
        with open(os.path.join(home, ".copilot", "mcp-config.json")) as f:
            self.assertEqual(json.load(f), {"mcpServers": {"ghlocal": {
                "type": "local", "command": "gh", "args": ["mcp", "serve"], "env": {"GH_TOKEN": "${GH_TOKEN}"},
                "tools": ["*"]}}})
        self.app.wait_for("[...document.querySelectorAll('#view-plugins .plugins-row-t')]"
                          ".some(t => t.textContent === 'ghlocal')", timeout=30)

        self.app.click('#view-plugins [data-act="add-server"]')
        self.app.wait_for("!!document.getElementById('pa-name')")
        self.choose("pa-agent", "Gemini CLI · All projects")
        self.choose("pa-transport", "HTTP")
        self.fill({"#pa-name": "search", "#pa-target": "https://mcp.example/api",
                   "#pa-headers": "Authorization: Bearer ${API_TOKEN}"})
        self.submit()
        self.app.wait_for("document.body.innerText.includes('Added search to Gemini CLI')", timeout=30)
        with open(os.path.join(home, ".gemini", "settings.json")) as f:
            self.assertEqual(json.load(f), {"mcpServers": {"search": {
                "httpUrl": "https://mcp.example/api", "headers": {"Authorization": "Bearer ${API_TOKEN}"}}}})

        # A refusal of the core that names no field shows whole under Agent.
        with open(os.path.join(home, ".codex", "config.toml"), "rb") as f:
            codex_before = f.read()
        self.app.click('#view-plugins [data-act="add-server"]')
        self.app.wait_for("!!document.getElementById('pa-name')")
        self.choose("pa-agent", "Codex · All projects")
        self.fill({"#pa-name": "more", "#pa-target": "docs"})
        self.submit()
        self.app.wait_for("!document.getElementById('pa-agent-err').hidden", timeout=30)
        self.assertIn("written inline", self.field_error("agent"))
        self.app.screenshot("plugins-add-server-refused")
        with open(os.path.join(home, ".codex", "config.toml"), "rb") as f:
            self.assertEqual(f.read(), codex_before)
        self.app.click('.ui-dialog [data-action="cancel"]')
        self.app.wait_for("!document.querySelector('.ui-dialog')")

    def test_adding_a_server_by_keyboard_offers_headers_and_names_the_addition(self):
        app = self.app
        headers_hidden = "document.getElementById('pa-headers').closest('.plugins-field').hidden"
        app.pointer_click("#side-nav [data-view='plugins']")
        app.wait_for("!!document.querySelector('#view-plugins [role=tab][data-id=\"servers\"]')", timeout=30)
        app.pointer_click('#view-plugins [role=tab][data-id="servers"]')
        self.show_plugins()
        app.pointer_click('#view-plugins [data-act="add-server"]')
        app.wait_for("document.activeElement?.id === 'pa-name'")
        # Every field is there from the start, "Headers" too.
        self.assertFalse(app.execute(f"return {headers_hidden};"))
        app.send_keys("#pa-name", "web")
        app.pointer_click("#pa-agent")
        app.wait_for("!!document.querySelector('.ui-menu')")
        claude = app.execute("return [...document.querySelectorAll('.ui-menu .ui-menu-i')].find(b =>"
                             " b.textContent.startsWith('Claude Code · All projects')).dataset.i;")
        app.pointer_click(f".ui-menu .ui-menu-i[data-i='{claude}']")
        app.pointer_click("#pa-target")
        app.send_keys("#pa-target", "no-such-mcp-server\ue007")  # and Enter
        toast = "[...document.querySelectorAll('.ui-toast-t')].map(t => t.textContent)"
        app.wait_for(f"{toast}.some(t => t.startsWith('Added web'))", timeout=30)
        self.assertIn("Added web to Claude Code", app.execute(f"return {toast};"))
        self.assertFalse(any("login PATH" in t for t in app.execute(f"return {toast};")))
        with open(os.path.join(self.app.home, ".claude.json")) as f:
            self.assertEqual(json.load(f)["mcpServers"]["web"]["command"], "no-such-mcp-server")

    def test_closing_the_sheet_while_the_add_runs_still_names_it(self):
        home = self.app.home
        # A large file keeps the add busy for a moment after "Add server".
        write(home, ".cursor/mcp.json", {"pad": "x" * 40_000_000, "mcpServers": {}})
        self.show_plugins()
        self.app.click('#view-plugins [data-act="add-server"]')
        self.app.wait_for("!!document.getElementById('pa-name')")
        self.app.click("#pa-agent")
        self.app.wait_for("!!document.querySelector('.ui-menu')")
        self.app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                         ".find(b => b.textContent.startsWith('Cursor · All projects')).click();")
        self.app.wait_for("document.getElementById('pa-agent').dataset.value === 'cursor|user'")
        self.fill({"#pa-name": "late", "#pa-target": "x"})
        self.app.execute("document.querySelector('.ui-dialog [data-action=\"add\"]').click();"
                         "document.querySelector('.ui-dialog [data-action=\"cancel\"]').click();")
        self.app.wait_for("!document.querySelector('.ui-dialog')")
        self.app.wait_for(harness.toast_shown("Added late to Cursor"), timeout=60)
        self.app.wait_for("[...document.querySelectorAll('#view-plugins .plugins-row-t')]"
                          ".some(t => t.textContent === 'late')", timeout=60)

    def test_add_skill_copies_the_picked_folder(self):
        source = os.path.join(self.app.home, "pdf-tools")
        write(source, "SKILL.md", "---\nname: pdf-tools\ndescription: Reads PDF files\n---\nSteps.\n")
        write(source, "run.sh", "#!/bin/sh\n")
        os.chmod(os.path.join(source, "run.sh"), 0o755)
        self.show_plugins()
        self.app.click('#view-plugins [data-tab="skills"], #view-plugins [role=tab][data-id="skills"]')
        self.app.wait_for("!!document.querySelector('#view-plugins [data-act=\"add-skill\"]:not([disabled])')")
        self.app.click('#view-plugins [data-act="add-skill"]')
        # One add at a time: while this one runs, "Add skill" takes no click.
        self.app.wait_for("!!document.querySelector('#view-plugins [data-act=\"add-skill\"][disabled]')")
        self.pick_folder("Choose a skill folder", source)
        self.app.wait_for("!!document.getElementById('ps-agent')", timeout=30)
        self.assertEqual(self.app.execute("return document.getElementById('ps-skill').value;"), "pdf-tools")
        self.app.screenshot("plugins-add-skill-dialog")
        self.submit()
        self.app.wait_for("document.body.innerText.includes('Added the skill pdf-tools to Claude Code')", timeout=30)
        target = os.path.join(self.app.home, ".claude", "skills", "pdf-tools")
        self.assertTrue(os.path.isfile(os.path.join(target, "SKILL.md")))
        self.assertFalse(os.stat(os.path.join(target, "run.sh")).st_mode & 0o111)
        self.app.wait_for("[...document.querySelectorAll('#view-plugins .plugins-row-t')]"
                          ".some(t => t.textContent === 'pdf-tools')", timeout=30)
        self.app.screenshot("plugins-skills-after-add")

        # The same folder again: the core refuses, and the dialog comes back
        # with the refusal and the same choice.
        self.app.wait_for("!!document.querySelector('#view-plugins [data-act=\"add-skill\"]:not([disabled])')")
        self.app.click('#view-plugins [data-act="add-skill"]')
        self.pick_folder("Choose a skill folder", source)
        self.app.wait_for("!!document.getElementById('ps-agent')", timeout=30)
        self.submit()
        self.app.wait_for("document.querySelector('.ui-dialog') &&"
                          " document.querySelector('.ui-dialog').innerText.includes('The skill was not added')",
                          timeout=30)
        self.assertIn("already has a skill named pdf-tools",
                      self.app.execute("return document.querySelector('.ui-dialog').innerText;"))
        self.app.screenshot("plugins-add-skill-refused")
        self.app.click('.ui-dialog [data-action="cancel"]')

    def pick_folder(self, title, folder):
        pick_folder(self.app, title, folder)

GH_TOKEN = "ghp_connect_" + "y" * 20


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")

class PendingNameInTheSheet(AddSheetSteps, BootedTestCase):
    """The sheet's own duplicate check while a removal waits for its undo."""

    def test_a_name_whose_removal_is_pending_is_left_to_the_core(self):
        write(self.app.home, ".cursor/mcp.json", {"mcpServers": {"gh": {"command": "gh"}, "other": {"command": "x"}}})
        self.show_plugins()
        row = "[...document.querySelectorAll('#view-plugins .plugins-row')].find(r => r.dataset.key.endsWith('\\u001fgh'))"
        self.app.wait_for(f"!!({row})", timeout=30)
        self.app.execute(f"{row}.querySelector('[data-act=\"remove\"]').click();")
        self.app.wait_for(f"!({row}) && document.querySelector('.ui-toast')?.textContent.includes('Removed gh')")
        self.app.click('#view-plugins [data-act="add-server"]')
        self.app.wait_for("!!document.getElementById('pa-name')")
        self.choose("pa-agent", "Cursor · All projects")
        self.fill({"#pa-name": "gh", "#pa-target": "gh"})
        self.submit()
        self.app.wait_for("!document.getElementById('pa-name-err').hidden", timeout=30)
        self.assertEqual(self.field_error("name"), "~/.cursor/mcp.json already has a server named gh.")
        self.app.click('.ui-dialog [data-action="cancel"]')
        self.app.wait_for("!document.querySelector('.ui-dialog')")


class ConnectorsTab(StandinWorld, unittest.TestCase):
    """The project's connectors as the companion stand-in lists them: status
    words, a check, the Connect dialog's own checks and a connect whose token
    reaches the tool on its standard input only."""

    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-connectors-")
        cls.project = os.path.join(cls.home, "work", "app")
        os.makedirs(cls.project)
        write(os.path.join(cls.home, ".local", "share", "com.ondrel.workspace"), "workspace.json",
              {"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "app"}]})
        cls.write_standin_scenario({
            "commands": {"provider": ["list", {"verb": "check", "via": ["cli"]}]},
            "provider_list": {"contract": "local-read/1", "kind": "providers.list", "enabled": True, "providers": [
                {"id": "github", "display_name": "GitHub", "status": "not_configured", "checkable": True,
                 "actions": ["issues"], "needs": ["GITHUB_TOKEN"]},
                {"id": "jira", "display_name": "Jira", "status": "configured", "checkable": True, "actions": ["issues"]},
                {"id": "bridge", "display_name": "<b>Linear</b>", "status": "ready_now", "source": "mcp_bridge"},
            ]},
            "provider_checks": {"jira": {"provider": "jira", "connected": False, "reason": "auth"},
                                "bridge": {"provider": "bridge", "connected": True, "latency_ms": 12}},
        })
        cls.start_standin_app()

    ROWS = "[...document.querySelectorAll('#view-plugins [data-provider]')]"

    def row(self, pid):
        return f"document.querySelector('#view-plugins [data-provider=\"{pid}\"]')"

    def row_text(self, pid, css):
        return self.app.execute(f"return {self.row(pid)}?.querySelector(arguments[0])?.textContent ?? null;", css)

    def log(self, key):
        out = []
        try:
            with open(os.path.join(self.data, "standin.log")) as f:
                out = [e for e in map(json.loads, f) if key in e]
        except FileNotFoundError:
            pass
        return out

    def test_lists_checks_and_connects(self):
        # The tab reads the list once per two minutes: not before the
        # application has reached the daemon it starts.
        self.wait_for_service()
        self.app.execute("document.querySelector('#side-nav [data-view=\"plugins\"]').click();")
        self.app.wait_for("!document.getElementById('view-plugins').hidden")
        # The view draws its tabs once shown; a redraw as its read lands can take
        # the click.
        self.app.click_until('#view-plugins [role=tab][data-id="connectors"]',
                             "document.querySelector('#view-plugins [role=tab][data-id=\"connectors\"]')?.getAttribute('aria-selected') === 'true'",
                             ready="!!document.querySelector('#view-plugins [role=tab][data-id=\"connectors\"]')")
        self.app.wait_for(f"{self.ROWS}.length === 3", timeout=40)
        self.app.wait_for("document.querySelector('#view-plugins [role=tab][data-id=\"connectors\"] .ui-tab-c')"
                          "?.textContent === '3'")
        self.assertIn("3 connectors", self.app.text_content("#view-plugins"))
        self.assertIsNone(self.app.execute("return document.querySelector('#view-plugins [data-act=\"add-server\"]');"))
        self.assertEqual(self.row_text("github", ".plugins-status"), "Not set up")
        self.assertIsNone(self.row_text("github", '[data-act="provider-check"]'))
        self.assertEqual(self.row_text("github", '[data-act="provider-connect"]'), "Connect")
        self.assertEqual(self.row_text("jira", ".plugins-status"), "Set up")
        self.assertEqual(self.row_text("jira", '[data-act="provider-connect"]'), "Change")
        # Another source's row: a hint, no Connect, its name as text.
        self.assertEqual(self.row_text("bridge", ".plugins-status"), "Ready now")
        self.assertIsNone(self.row_text("bridge", '[data-act="provider-connect"]'))
        self.assertIn("&lt;b&gt;Linear&lt;/b&gt; comes from an MCP server",
                      self.app.execute(f"return {self.row('bridge')}.innerHTML;"))
        self.app.screenshot("plugins-connectors")

        # A check that is refused turns Change back into Connect with the reason.
        self.app.click('#view-plugins [data-provider="jira"] [data-act="provider-check"]')
        self.app.wait_for(f"{self.row('jira')}.querySelector('.plugins-row-s')?.textContent === "
                          "'Jira refused the sign-in: the credentials Ondrel uses were not accepted.'", timeout=40)
        self.assertEqual(self.row_text("jira", '[data-act="provider-connect"]'), "Connect")
        # The other source's row keeps its hint beside the check's text, and
        # its status word stays while the check runs.
        self.app.click('#view-plugins [data-provider="bridge"] [data-act="provider-check"]')
        self.assertEqual(self.row_text("bridge", ".plugins-status"), "Ready now")
        self.app.wait_for(f"{self.row('bridge')}.querySelectorAll('.plugins-row-s').length === 2", timeout=40)
        self.assertEqual(
            self.app.execute(f"return [...{self.row('bridge')}.querySelectorAll('.plugins-row-s')]"
                             ".map(s => s.textContent);"),
            ["<b>Linear</b> comes from an MCP server Ondrel is set up to use. Its sign-in is that server's own.",
             "Connected · 12 ms"])

        # The dialog's own check names the field and sends nothing.
        self.app.click('#view-plugins [data-provider="github"] [data-act="provider-connect"]')
        self.app.wait_for("document.querySelector('.ui-dialog h2')?.textContent === 'Connect GitHub'")
        self.assertEqual(self.app.execute("return document.getElementById('pc-GITHUB_TOKEN').type;"), "password")
        self.app.click('.ui-dialog [data-action="connect"]')
        self.app.wait_for("!document.getElementById('pc-GITHUB_TOKEN-err').hidden")
        self.assertEqual(self.app.text_content("#pc-GITHUB_TOKEN-err"), "Enter the access token.")
        self.assertFalse([e for e in self.log("provider_check") if "settings" in e])
        self.app.execute("document.getElementById('pc-GITHUB_TOKEN').value = arguments[0];", f"  {GH_TOKEN} ")
        self.app.click('.ui-dialog [data-action="connect"]')
        self.app.wait_for("!document.querySelector('.ui-dialog')", timeout=60)
        self.app.wait_for("document.body.innerText.includes('GitHub: Connected')")
        # The list read again shows the stored settings.
        self.app.wait_for(f"{self.row('github')}.querySelector('.plugins-status')?.textContent === 'Set up'"
                          f" && {self.row('github')}.querySelector('[data-act=\"provider-connect\"]')?.textContent"
                          " === 'Change'", timeout=40)
        checked = [e for e in self.log("provider_check") if "settings" in e]
        self.assertEqual(checked, [{"provider_check": "github", "settings": ["GITHUB_TOKEN"]}])
        self.assertEqual({e["credentials"]: e["settings"] for e in self.log("credentials")},
                         {"set": ["GITHUB_TOKEN"], "remove": ["GITHUB_API_URL"]})
        with open(os.path.join(self.data, "standin-credentials.json")) as f:
            self.assertEqual(json.load(f), {"GITHUB_TOKEN": GH_TOKEN})
        # The token went on standard input only: never in a command line.
        self.assertFalse([e for e in self.log("argv") if GH_TOKEN in json.dumps(e["argv"])])
        self.assertNotIn(GH_TOKEN, self.app.execute("return document.body.innerHTML;"))
        self.app.screenshot("plugins-connectors-connected")

        # The filter keeps the rows whose text has every word.
        self.app.send_keys("#plugins-filter", "jira")
        self.app.wait_for(f"{self.ROWS}.filter(r => !r.hidden).length === 1")


if __name__ == "__main__":
    unittest.main()
