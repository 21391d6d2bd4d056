"""Adding a computer from start to end, with the application running as a
throwaway account: OpenSSH reads ~/.ssh from the account's passwd entry, not
from HOME, so only an account of its own gives the application a ~/.ssh that
the test owns. Against a private sshd: the unknown host key, its scan and
trust, a missing key, the key the application makes, and an alias written
to ~/.ssh/config that connects. Runs only as root (it adds the account)."""
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from base import _Display

SSHD = "/usr/sbin/sshd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AccountApp(harness.App):
    """The application under WebDriver, both started as `user` with `home`."""

    def __init__(self, display, user, home, tmp, extra_env=None):
        self.tmp = tmp
        self.home = home
        self.data_home = os.path.join(home, ".local", "share")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display.name, "HOME": home,
            "USER": user, "LOGNAME": user, "SHELL": "/bin/bash",
            "XDG_DATA_HOME": self.data_home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"), "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "NO_AT_BRIDGE": "1", "GTK_A11Y": "none", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        }
        env.update(extra_env or {})
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        # Files that a program still running in the home replaces as the walk
        # goes (a temporary name renamed) make chown fail: walk again.
        for attempt in range(3):
            if subprocess.run(["chown", "-R", f"{user}:", home]).returncode == 0:
                break
            if attempt == 2:
                raise AssertionError(f"chown -R {user}: {home} failed three times")
        self.env = env
        self.log = open(os.path.join(tmp, "webdriver.log"), "wb")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": harness.APP, "args": ["--automation"]},
            "timeouts": {"script": 60000}}}}
        with harness.app_launch():
            self._start_driver(lambda port: ["runuser", "-u", user, "--", "env", "-i"] +
                               [f"{k}={v}" for k, v in env.items()] + ["WebKitWebDriver", f"--port={port}"])
            self.session = self._req("POST", "/session", caps, timeout=90)["value"]["sessionId"]
        self.wait_for("document.readyState === 'complete' && !!window.__ondrel_ipc", timeout=60)
        self.answer_ondrel_question()


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(SSHD), "needs root and openssh-server")
class AddComputerAsAccount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_world("ondrel-e2e-acct-")

    @classmethod
    def start_world(cls, prefix, prepare=None, extra_env=None):
        """The account, its sshd, then `prepare` (before the app starts) and
        the app with `extra_env`."""
        cls.tmp = tempfile.mkdtemp(prefix=prefix)
        os.chmod(cls.tmp, 0o755)
        cls.user = "ondrel-e2e-" + secrets.token_hex(3)
        cls.home = os.path.join(cls.tmp, "home")
        added = harness.account_tool(["useradd", "-m", "-d", cls.home, "-s", "/bin/bash", "-p", "*", cls.user])
        if added.returncode != 0:
            raise RuntimeError(f"useradd failed: {added.stderr}")
        cls.sshd = None
        cls.app = None
        try:
            cls.start_sshd()
            env = prepare() if prepare else None
            cls.app = AccountApp(_Display(), cls.user, cls.home, cls.tmp, extra_env=env)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start_sshd(cls):
        d = os.path.join(cls.tmp, "sshd")
        os.makedirs(d)
        for kind in ("ed25519", "ecdsa"):
            subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", os.path.join(d, kind)], check=True)
        cls.authorized = os.path.join(d, "authorized_keys")
        open(cls.authorized, "w").close()
        os.chmod(cls.authorized, 0o644)
        cls.port = free_port()
        config = os.path.join(d, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {cls.port}\nListenAddress 127.0.0.1\n"
                    f"HostKey {d}/ed25519\nHostKey {d}/ecdsa\nPidFile {d}/sshd.pid\n"
                    f"AuthorizedKeysFile {cls.authorized}\nPubkeyAuthentication yes\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    f"AllowUsers {cls.user}\nLogLevel ERROR\n")
        os.makedirs("/run/sshd", exist_ok=True)
        cls.sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(d, "sshd.log"), "wb"))
        deadline = time.time() + 10
        while time.time() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", cls.port)) == 0:
                    return
            time.sleep(0.05)
        raise RuntimeError("sshd did not start")

    @classmethod
    def tearDownClass(cls):
        if cls.app:
            cls.app.close()  # removes the folder with the home in it too
        if cls.sshd:
            cls.sshd.terminate()
            cls.sshd.wait(10)
        # Whatever the account still runs was started by this test.
        ps = subprocess.run(["ps", "-o", "pid=", "-u", cls.user], capture_output=True, text=True)
        for pid in ps.stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        harness.account_tool(["userdel", cls.user])
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def write_alias(cls, port):
        """~/.ssh/config with the alias "box" for the account at `port`."""
        path = os.path.join(cls.home, ".ssh", "config")
        with open(path + ".tmp", "w") as f:
            f.write(f"Host box\n  HostName 127.0.0.1\n  Port {port}\n  User {cls.user}\n"
                    "  IdentityFile ~/.ssh/id_ed25519\n  IdentitiesOnly yes\n")
        os.chmod(path + ".tmp", 0o600)
        shutil.chown(path + ".tmp", cls.user)
        os.replace(path + ".tmp", path)

    def call(self, cmd, args=None):
        return self.app.invoke(cmd, args)

    def connect(self, target):
        return self.call("setup_connect", {"target": target})["ok"]

    def test_from_an_unknown_host_to_a_written_alias(self):
        self.assertEqual(pwd.getpwnam(self.user).pw_dir, self.home)
        target = f"{self.user}@127.0.0.1:{self.port}"
        first = self.connect(target)
        self.assertEqual(first["diagnosis"]["kind"], "hostkey_unknown", first["diagnosis"]["detail"])

        keys = self.call("setup_scan_host", {"target": target})["ok"]
        self.assertEqual(sorted(k["kind"] for k in keys), ["ECDSA", "ED25519"])
        ed = next(k for k in keys if k["kind"] == "ED25519")
        self.assertNotIn("line", ed)  # the known_hosts line never leaves the core
        self.assertEqual(self.call("setup_trust_host", {"target": target, "fingerprint": ed["fingerprint"]}),
                         {"ok": None})
        with open(os.path.join(self.home, ".ssh", "known_hosts")) as f:
            self.assertTrue(f.read().startswith(f"[127.0.0.1]:{self.port} ssh-ed25519 "))

        no_key = self.connect(target)
        self.assertEqual(no_key["diagnosis"]["kind"], "no_key", no_key["diagnosis"]["detail"])
        self.assertEqual(no_key["keys"], [])

        made = self.call("setup_create_key")["ok"]
        self.assertEqual(made["path"], os.path.join(self.home, ".ssh", "id_ed25519"))
        self.assertTrue(made["made"])
        refused = self.connect(target)
        self.assertEqual(refused["diagnosis"]["kind"], "key_refused", refused["diagnosis"]["detail"])
        self.assertEqual(refused["keys"], [made["path"]])
        with open(self.authorized, "w") as f:
            f.write(made["public"] + "\n")

        ok = self.connect(target)
        self.assertEqual(ok["diagnosis"]["kind"], "ok", ok["diagnosis"]["detail"])
        self.assertEqual(ok["resolved"]["port"], self.port)

        alias = self.call("setup_alias_write", {"name": "e2ebox", "host": "127.0.0.1", "user": self.user,
                                                "port": self.port, "identity": made["path"]})
        self.assertEqual(alias, {"ok": "e2ebox"})
        with open(os.path.join(self.home, ".ssh", "config")) as f:
            self.assertIn("    IdentityFile ~/.ssh/id_ed25519\n", f.read())
        by_alias = self.connect("e2ebox")
        self.assertEqual(by_alias["diagnosis"]["kind"], "ok", by_alias["diagnosis"]["detail"])
        self.assertTrue(by_alias["resolved"]["in_config"])
        self.assertEqual(self.call("setup_alias_write", {"name": "e2ebox", "host": "127.0.0.1", "user": self.user,
                                                         "port": self.port, "identity": None}),
                         {"err": "“e2ebox” is already an alias in ~/.ssh/config."})
