"""Host sync in the real window, with the application running as a throwaway
account that is also the host's account (a private sshd on loopback,
reached as the alias "box"): a project whose copy here has work the host's
copy lacks shows the difference on its page, "Bring together" moves the
work to the host and the row then reads in step; and the sidebar's banner
shows the vault sync state the companion stand-in reports. Runs only as
root (it adds the account)."""
import json
import os
import subprocess
import unittest

import harness
import test_add_computer_account as account
from harness import toast_shown

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")

# The vault state the stand-in reports: one vault whose sign-in the cloud
# no longer accepts.
SYNC = {"contract": "local-read/1", "kind": "cloud.sync", "running": True, "interval_s": 60,
        "vaults": [{"vault": "acme/app", "needs_login": True, "failures": 3, "error": "the sign-in expired"}]}


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class HostSync(account.AddComputerAsAccount):
    test_from_an_unknown_host_to_a_written_alias = None

    @classmethod
    def setUpClass(cls):
        cls.start_world("ondrel-e2e-hostsync-", cls.prepare)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    @classmethod
    def as_user(cls, script):
        return subprocess.run(["runuser", "-u", cls.user, "--", "env", f"HOME={cls.home}", "bash", "-c", script],
                              check=True, capture_output=True, text=True).stdout

    @classmethod
    def prepare(cls):
        cls.project = os.path.join(cls.home, "Documents", "Privat", "Projects", "app")
        cls.there = os.path.join(cls.home, "src", "app")
        git = "git -c user.email=a@b -c user.name=a"
        # Both copies on feat at one commit; this computer's has a new file.
        cls.as_user(
            "set -e; mkdir -p ~/.ssh ~/.local/bin && chmod 700 ~/.ssh; ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519;"
            f"ssh-keyscan -p {cls.port} 127.0.0.1 > ~/.ssh/known_hosts 2>/dev/null;"
            f"printf 'Host box\\n  HostName 127.0.0.1\\n  Port {cls.port}\\n  User {cls.user}\\n"
            "  IdentityFile ~/.ssh/id_ed25519\\n  IdentitiesOnly yes\\n' > ~/.ssh/config; chmod 600 ~/.ssh/config;"
            f"git init -q --bare -b main ~/repo.git; mkdir -p {cls.project} ~/src; cd {cls.project}; git init -q -b main;"
            f"echo hello > README; git add README; {git} commit -qm one; git remote add origin ~/repo.git;"
            "git push -q origin main; git checkout -q -b feat; echo feat > feat.txt; git add feat.txt;"
            f"{git} commit -qm feat; git push -q -u origin feat; git clone -q -b feat ~/repo.git {cls.there};"
            "echo 'work in progress' > notes.txt")
        with open(os.path.join(cls.home, ".ssh", "id_ed25519.pub")) as f, open(cls.authorized, "w") as out:
            out.write(f.read())
        # The companion stand-in here and on the host, with its scenario.
        bin_dir = os.path.join(cls.home, ".local", "bin")
        subprocess.run(["cp", STANDIN, os.path.join(bin_dir, "ondrel")], check=True)
        with open(os.path.join(cls.home, ".profile"), "a") as f:
            f.write('export PATH="$HOME/.local/bin:$PATH"\n')
        rc = os.path.join(cls.home, ".bashrc")
        with open(rc) as f:
            rest = f.read()
        with open(rc, "w") as f:
            f.write('[ -n "$SSH_CONNECTION" ] && export PATH="$HOME/.local/bin:$PATH"\n' + rest)
        os.makedirs(os.path.join(cls.home, ".ondrel"), exist_ok=True)
        with open(os.path.join(cls.home, ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump({"routes": [], "sync_json": SYNC}, f)
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "remote-hosts.json"), "w") as f:
            json.dump({"hosts": [{"alias": "box", "label": "Box"}], "default": "box"}, f)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True,
                       "projects": [{"root": cls.project, "added": 1, "runsOn": "box", "remoteRoot": "~/src/app"}]}, f)
        subprocess.run(["chown", "-R", f"{cls.user}:", cls.home], check=True)
        return None

    def test_a_difference_is_brought_together(self):
        app = self.app
        app.click(f"#side-projects [data-project={json.dumps(self.project)}]")
        # The first tick runs 4 s after the start, then every minute. A host
        # that could not be read is a difference too: the row says which.
        app.wait_for("!!document.querySelector('#host-sync [data-hstoggle]')", timeout=120)
        app.click("#host-sync [data-hstoggle]")
        try:
            app.wait_for("document.querySelector('#host-sync .hs-row .hs-branch')?.textContent === 'feat'",
                         timeout=120)
        except AssertionError as e:
            # The row's note holds the reason a host read gave.
            raise AssertionError(f"{e}; the row read {app.text_content('#host-sync')!r}") from None
        self.assertEqual(app.text_content("#host-sync .hs-line"), "1 difference with Box")
        row = app.execute("const r = document.querySelector('#host-sync .hs-row');"
                          "return [r.querySelector('.hs-branch').textContent, r.querySelector('.hs-text').textContent,"
                          " r.querySelector('.hs-branch').title];")
        self.assertEqual(row, ["feat", "This computer has changes Box doesn't.", self.project])
        app.screenshot("host-sync-difference")
        app.click("#host-sync [data-bring]")
        app.wait_for(toast_shown("Box has this computer's work on feat now ("), timeout=120)
        with open(os.path.join(self.there, "notes.txt")) as f:
            self.assertEqual(f.read(), "work in progress\n")
        # The tick runs again without fetching: both copies hold the same files.
        app.wait_for("document.querySelector('#host-sync .hs-line')?.textContent === 'In step with Box'", timeout=60)
        app.screenshot("host-sync-in-step")

    def test_b_the_banner_shows_the_vault_state(self):
        app = self.app
        app.wait_for("!document.getElementById('cloud-limit')?.hidden && "
                     "!!document.querySelector('#cloud-limit .ui-notice-t')", timeout=90)
        shown = app.execute("const el = document.getElementById('cloud-limit');"
                            "return [el.querySelector('.ui-notice-t').textContent, el.querySelector('.ui-notice-b').textContent,"
                            " el.querySelector('button')?.textContent.trim()];")
        self.assertEqual(shown[0], "Vault sync stopped: sign in again")
        self.assertTrue(shown[1].startswith("Project “app”. The cloud no longer accepts this computer's sign-in."), shown[1])
        self.assertIn("3 tries failed.", shown[1])
        self.assertEqual(shown[2], "Sign in again")
        app.screenshot("host-sync-vault-banner")


if __name__ == "__main__":
    unittest.main()
