"""Who works on what for a project that runs on an SSH host (a private sshd
on loopback reached as the alias "box", the application running as a
throwaway account that is also the host's account, the companion stand-in
on the host): the Messages view's "Files in use" lists the leases that the
companion there holds for the project's folder on the host, releases an
agent's lease and reserves one for the person there; "Agent notes" shows the
diaries kept on the host and previews a helper's briefing there; and the
Plugins page's Connectors tab lists and checks the connectors the companion
there offers for that folder. Runs only as root (it adds the account)."""
import json
import os
import unittest

import test_add_computer_account as account
import test_host_session as host
import test_leases as local
import harness
from base import standin_log


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class CoordinationOnHost(host.HostSession):
    PREFIX = "ondrel-e2e-coord-host-"
    SCRIPT = [{"text": "unused"}]
    test_claude_code_on_the_host_from_the_composer = None

    @classmethod
    def prepare(cls):
        super().prepare()
        data = os.path.join(cls.home, ".ondrel")
        os.makedirs(os.path.join(data, "agents", "diaries"), exist_ok=True)
        # The host's Ondrel keeps its data in ~/.ondrel: it has written there.
        with open(os.path.join(data, "stats.json"), "w") as f:
            f.write("{}\n")
        with open(os.path.join(data, "standin-scenario.json"), "w") as f:
            json.dump({"routes": [], "leases": [local.lease("l-ann", "claude-7", "src/main.rs", 30)],
                       "provider_list": {"contract": "local-read/1", "kind": "providers.list", "enabled": True,
                                         "providers": [{"id": "jira", "display_name": "Jira", "status": "configured",
                                                        "checkable": True, "actions": ["issues"]}]},
                       "provider_checks": {"jira": {"provider": "jira", "connected": True}},
                       "cli_tool_outcomes": {"ctx_agent:brief": {"out": "{\"files\": [\"BUILD.md\"]}"}}}, f)
        # The host's agent names the folder in full.
        with open(os.path.join(data, "agents", "diaries", "ann.json"), "w") as f:
            json.dump(local.diary("claude-7", os.path.join(cls.home, "src", "app"), "2025-03-02T10:00:00Z",
                                  [("discovery", "The build needs the host's toolchain.")]), f)
        # A project of this computer that runs on the host, in ~/src/app.
        cls.local_root = os.path.join(cls.home, "work", "app")
        os.makedirs(cls.local_root, exist_ok=True)
        workspace = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "workspace.json")
        with open(workspace, "w") as f:
            json.dump({"version": 1, "onboarded": True,
                       "projects": [{"root": cls.local_root, "name": "app", "runsOn": "box", "remoteRoot": "~/src/app"}]}, f)
        os.system(f"chown -R {cls.user}: {data} {cls.local_root} {workspace}")
        return None

    def logged_cli(self):
        return [e["bus_lease_cli"] for e in standin_log(os.path.join(self.home, ".ondrel")) if "bus_lease_cli" in e]

    def open_pane(self, key):
        self.app.execute(f"document.querySelector('[data-conv=\"{key}\"]').click();")
        self.app.wait_for(f"!!document.querySelector('#coord-{key}-pane')")

    def toast(self, text):
        self.app.wait_for(f"[...document.querySelectorAll('.ui-toast-t')].some(t => t.textContent === {json.dumps(text)})",
                          timeout=60)

    def test_files_in_use_and_notes_on_the_host(self):
        app = self.app
        app.execute("document.querySelector('#side-nav [data-view=\"bus\"]').click();")
        app.wait_for("!!document.querySelector('#coord-rows')", timeout=90)

        # The host's leases of the project's folder there.
        self.open_pane("leases")
        title = "[...document.querySelectorAll('#coord-leases .coord-title')]"
        app.wait_for(f"{title}.some(t => t.textContent === 'src/main.rs')", timeout=120)
        meta = app.execute("return document.querySelector('#coord-leases .coord-meta').textContent;")
        self.assertRegex(meta, r"^claude-7 · (29|30) min left$")
        self.assertIn(["bus", "leases", "--json", "--project-root", "~/src/app"], self.logged_cli())
        app.screenshot("coord-host-leases")

        # Released there, in the project's folder.
        app.click('[data-open="l:l-ann"]')
        app.click("#coord-release")
        app.wait_for("!!document.querySelector('.coord-ask')")
        # The pane redraws as its periodic read lands, which can take a
        # pointer click between press and release: clicked again until done.
        app.click_until("#coord-release-yes", harness.toast_shown('Released main.rs.'), timeout=30, in_page=True)
        self.toast("Released main.rs.")
        self.assertIn(["bus", "release", "--json", "--agent", "claude-7", "--lease", "l-ann"], self.logged_cli())
        app.wait_for(f"!{title}.some(t => t.textContent === 'src/main.rs')", timeout=60)

        # Reserved there for the person.
        app.click("#coord-adv-leases")
        app.wait_for("!!document.querySelector('#coord-reserve')")
        app.send_keys("#coord-resource", "notes.md")
        # (As Release above: a redraw can take the click.)
        app.click_until("#coord-reserve-go", harness.toast_shown("You hold notes.md for 15 min."), timeout=30,
                        ready="document.getElementById('coord-reserve-go')?.disabled === false")
        self.toast("You hold notes.md for 15 min.")
        self.assertIn(["bus", "claim", "--json", "--project-root", "~/src/app", "--agent", "cloud-person",
                       "--resource-kind", "path", "--resource", "notes.md", "--minutes", "15"], self.logged_cli())
        app.wait_for(f"{title}.some(t => t.textContent === 'notes.md')", timeout=60)

        # The notes the host's agent kept for that folder.
        self.open_pane("diaries")
        app.wait_for("!!document.querySelector('#coord-diaries .coord-title')", timeout=120)
        self.assertEqual(app.text_content("#coord-diaries .coord-title"), "claude-7")
        self.assertIn("Found: The build needs the host's toolchain.", app.text_content("#coord-diaries .coord-meta"))
        app.screenshot("coord-host-notes")

        # A helper agent's briefing, previewed by the companion there.
        app.click("#coord-adv-diaries")
        app.wait_for("!!document.querySelector('#coord-brief')")
        app.send_keys("#coord-task", "Update the build steps")
        app.click("#coord-brief-go")
        app.wait_for("document.querySelector('#coord-brief-out code')?.textContent.includes('BUILD.md')", timeout=60)
        calls = [e for e in standin_log(os.path.join(self.home, ".ondrel")) if e.get("tool_call") == "ctx_agent"]
        self.assertEqual(calls[-1]["project_root"], "~/src/app")

    def test_connectors_on_the_host(self):
        app = self.app
        app.execute("document.querySelector('#side-nav [data-view=\"plugins\"]').click();")
        app.wait_for("!document.getElementById('view-plugins').hidden")
        # The view draws its tabs once shown; a redraw as its read lands can take
        # the click.
        app.click_until('#view-plugins [role=tab][data-id="connectors"]',
                       "document.querySelector('#view-plugins [role=tab][data-id=\"connectors\"]')?.getAttribute('aria-selected') === 'true'",
                       ready="!!document.querySelector('#view-plugins [role=tab][data-id=\"connectors\"]')")
        row = "document.querySelector('#view-plugins [data-provider=\"jira\"]')"
        app.wait_for(f"!!{row}", timeout=120)
        self.assertEqual(app.execute(f"return {row}.querySelector('.plugins-status').textContent;"), "Set up")
        # Its settings are kept by the host's Ondrel: no Connect here.
        self.assertIsNone(app.execute(f"return {row}.querySelector('[data-act=\"provider-connect\"]');"))
        app.click('#view-plugins [data-provider="jira"] [data-act="provider-check"]')
        app.wait_for(f"{row}.querySelector('.plugins-row-s')?.textContent.startsWith('Connected')", timeout=60)
        logged = standin_log(os.path.join(self.home, ".ondrel"))
        self.assertTrue(any(e.get("provider_check") == "jira" for e in logged), logged[-5:])
        app.screenshot("coord-host-connectors")


if __name__ == "__main__":
    unittest.main()
