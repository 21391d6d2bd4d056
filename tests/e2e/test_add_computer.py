"""Adding a computer through the page's bridge: the connection test's answer
and diagnosis, the alias lines, host-key and key refusals and the cancel of
set-up jobs, against the real executable. Nothing here needs the person's
~/.ssh: the hosts reached refuse before any key or host key matters."""
import socket

from base import AppTestCase


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class AddComputerTest(AppTestCase):
    def test_a_target_that_does_not_read_runs_nothing(self):
        answer = self.app.invoke("setup_connect", {"target": "ana@:0"})["ok"]
        self.assertIsNone(answer["target"])
        self.assertEqual(answer["diagnosis"]["kind"], "input")
        self.assertEqual(answer["diagnosis"]["say"], "The port must be a number from 1 to 65535.")
        self.assertEqual(answer["ms"], 0)
        self.assertEqual(set(answer), {"target", "resolved", "diagnosis", "keys", "agent_keys", "ms"})

    def test_a_port_where_nothing_listens_is_refused(self):
        port = closed_port()
        answer = self.app.invoke("setup_connect", {"target": f"ana@127.0.0.1:{port}"})["ok"]
        self.assertEqual(answer["target"], {"dest": "ana@127.0.0.1", "port": port, "user": "ana", "host": "127.0.0.1"})
        self.assertEqual(answer["diagnosis"]["kind"], "refused", answer["diagnosis"]["detail"])
        self.assertEqual(answer["diagnosis"]["say"], "127.0.0.1 is there, but nothing answers on its SSH port. "
                                                     "Is the SSH server running, and is it the right port?")
        self.assertEqual(answer["resolved"]["port"], port)
        self.assertEqual(answer["resolved"]["user"], "ana")

    def test_alias_lines_and_refusals(self):
        lines = self.app.invoke("setup_alias_lines", {"name": "build", "host": "10.0.0.5", "user": "ana",
                                                      "port": 2222, "identity": None})
        self.assertEqual(lines, {"ok": "# Added by Ondrel\nHost build\n    HostName 10.0.0.5\n    User ana\n"
                                       "    Port 2222\n    ServerAliveInterval 15\n"})
        self.assertEqual(self.app.invoke("setup_alias_lines", {"name": "a b", "host": "h", "user": "u", "port": 22,
                                                               "identity": None}),
                         {"err": "The alias may hold letters, digits, dots, dashes and underscores."})
        self.assertEqual(self.app.invoke("setup_trust_host", {"target": "never-scanned", "fingerprint": "SHA256:x"}),
                         {"err": "Scan the host key first."})
        self.assertEqual(self.app.invoke("setup_public_key", {"path": "/etc/passwd"}),
                         {"err": "Only keys in ~/.ssh."})
        port = closed_port()
        self.assertEqual(self.app.invoke("setup_scan_host", {"target": f"127.0.0.1:{port}"}),
                         {"err": "127.0.0.1 did not show its host key."})
        self.assertEqual(self.app.invoke("setup_cancel", {"job": "nothing-runs"}), {"ok": None})
