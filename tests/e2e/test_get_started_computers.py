"""Get started lists this computer and the computers worth adding (the SSH
config's hosts and the tailnet's peers, from the Tailscale stand-in);
choosing one opens the set-up with its name filled in."""
import json
import os
import unittest

from base import StandinWorld

HERE = os.path.dirname(os.path.abspath(__file__))
TAILSCALE_DIR = os.path.realpath(os.path.join(HERE, "..", "..", "standins", "tailscale"))


class GetStartedComputers(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-gs-")
        ssh = os.path.join(cls.home, ".ssh")
        os.makedirs(ssh, mode=0o700)
        with open(os.path.join(ssh, "config"), "w") as f:
            f.write("Host build-1\n  HostName 10.0.0.4\n\nHost lab\n  User ada\n")
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(cls.home, name), "a") as f:
                f.write(f'export PATH="{TAILSCALE_DIR}:$PATH"\n')
        tailscale = os.path.join(cls.root, "tailscale.json")
        with open(tailscale, "w") as f:
            json.dump({"BackendState": "Running", "Peer": {
                "a": {"HostName": "gpu-box", "DNSName": "gpu-box.tail-a.", "Online": True},
                "b": {"HostName": "pi", "DNSName": "pi.tail-a.", "Online": False}}}, f)
        cls.start_standin_app({"TAILSCALE_STANDIN": tailscale})

    def test_the_others_are_listed_and_one_opens_the_setup(self):
        app = self.app
        app.wait_for("!!document.querySelector('#rs-gs-box details')", timeout=60)
        app.execute("document.querySelector('#rs-gs-box details').open = true;")
        rows = app.execute("return [...document.querySelectorAll('#rs-gs-box button.rs-gs-row')]"
                           ".map(b => [...b.children].map(c => c.textContent));")
        self.assertEqual(rows, [["build-1", "SSH config"], ["lab", "SSH config"],
                                ["gpu-box", "Tailscale"], ["pi", "Tailscale", "Offline"]])
        self.assertEqual(app.execute("return document.querySelector('#rs-gs-box summary').textContent;"),
                         "Other computers 4")
        self.assertTrue(app.execute("return document.querySelector('#rs-gs-box .rs-gs-row.is-on').textContent;")
                        .endswith("This computer"))
        app.screenshot("get-started-computers")
        app.execute("document.querySelector('#rs-gs-box [data-target=\"gpu-box.tail-a\"]').click();")
        app.wait_for("document.querySelector('#rs-target')?.value === 'gpu-box.tail-a'", timeout=30)


if __name__ == "__main__":
    unittest.main()
