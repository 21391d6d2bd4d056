"""Language servers in the Files tab: a type error underlined, marked in the
gutter and counted, cleared by an edit, a hover with the type, F12 and
Ctrl-click to definitions (one outside the project), and the server ended
when the application quits. The first server is the scripted `rust-analyzer`
(standins/rust-analyzer), admitted through the stand-in companion tool; the
second is the real TypeScript language server from the npm registry
(tests/lsp)."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from base import _Display

STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")
SERVER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "standins", "rust-analyzer")
TS_SERVER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lsp", "node_modules", ".bin")

# Fires a mouse event at the middle of a word of a line of the shown file.
MOUSE_ON_WORD = """
const [lineNo, word, type, ctrl] = arguments;
const line = document.querySelectorAll('.code-area .cm-line')[lineNo - 1];
if (!line) return false;
const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  const at = n.textContent.indexOf(word);
  if (at < 0) continue;
  const r = document.createRange();
  r.setStart(n, at);
  r.setEnd(n, at + word.length);
  const box = r.getBoundingClientRect();
  const x = box.left + box.width / 2, y = box.top + box.height / 2;
  const target = document.elementFromPoint(x, y) || line;
  target.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, ctrlKey: !!ctrl}));
  return true;
}
return false;
"""

MAIN_RS = """fn helper() -> i32 { 1 }
fn main() {
    let x: i32 = ERROR;
    helper();
    println();
}
"""


class EditorWorld:
    """A home whose login PATH has the stand-in companion tool and `servers`,
    one git project "proj" with a src folder, and the application on it."""

    @classmethod
    def make_world(cls, servers):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-lsp-")
        cls.home = os.path.join(cls.root, "home")
        os.makedirs(cls.home)
        profile = f"export PATH='{STANDIN_DIR}':'{os.path.abspath(servers)}':\"$PATH\"\n"
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(cls.home, name), "w") as f:
                f.write(profile)
        cls.project = os.path.join(cls.home, "work", "proj")
        os.makedirs(os.path.join(cls.project, "src"))
        subprocess.run(["git", "init", "-q", cls.project], check=True)
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "proj"}]}, f)

    @classmethod
    def start_app(cls, **env):
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash", "ONDREL_DATA_DIR": os.path.join(cls.root, "ondrel"),
                                               **env}, home=cls.home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def write(cls, rel, text):
        with open(os.path.join(cls.project, rel), "w") as f:
            f.write(text)

    def open_path(self, path):
        self.app.open_project_file(path)

    def wait_status(self, text, timeout=60):
        self.app.wait_for(f"document.querySelector('.code-status')?.textContent.includes({json.dumps(text)})", timeout)


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class LanguageServers(EditorWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_world(SERVER_DIR)
        library = os.path.join(cls.root, "library", "std.rs")
        os.makedirs(os.path.dirname(library))
        with open(library, "w") as f:
            f.write("fn println() {}\n")
        cls.write("src/main.rs", MAIN_RS)
        cls.write("src/lib.rs", f"extern println {library}\n")
        cls.server_log = os.path.join(cls.root, "server.log")
        cls.server_pids = os.path.join(cls.root, "server.pids")
        cls.start_app(FAKE_LSP_LOG=cls.server_log, FAKE_LSP_PIDS=cls.server_pids)

    def server_methods(self):
        try:
            with open(self.server_log) as f:
                return [json.loads(line).get("method") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def test_1_problems_hover_and_definitions(self):
        self.open_path("src/main.rs:3:18")
        self.wait_status("1 error")
        self.assertTrue(self.app.execute("return !!document.querySelector('.code-area .cm-lintRange-error');"))
        self.assertTrue(self.app.execute("return !!document.querySelector('.code-area .cm-lint-marker-error');"))
        # The pointer resting on the underline shows the problem's message.
        self.app.pointer_rest(".code-area .cm-lintRange-error")
        self.app.wait_for("(document.querySelector('.cm-tooltip-hover')?.textContent || '')"
                          ".includes('Error: mismatched types: expected i32, found ERROR')", timeout=30)
        self.app.screenshot("lsp-type-error")

        # Replace ERROR with 1: the server hears of it and clears the problem.
        for _ in range(5):
            self.app.key("Delete")
        self.app.key("1")
        deadline = time.time() + 30
        while "textDocument/didChange" not in self.server_methods():
            self.assertLess(time.time(), deadline, "the change did not reach the server")
            time.sleep(0.2)
        self.app.wait_for("!document.querySelector('.code-area .cm-lintRange-error')", timeout=60)
        self.app.wait_for("!document.querySelector('.code-status .code-lsp')", timeout=30)

        # Resting on a name shows its type.
        self.assertTrue(self.app.execute(MOUSE_ON_WORD, 4, "helper", "mousemove", False))
        self.app.wait_for("document.querySelector('.code-hover')?.textContent.includes('fn helper() -> i32')", timeout=30)
        self.app.screenshot("lsp-hover")

        # F12 on the call goes to the definition in the same file.
        self.open_path("src/main.rs:4:7")
        self.wait_status("Ln 4, Col 7")
        self.app.key("F12")
        self.wait_status("Ln 1, Col 4")

        # Ctrl-click on a name defined in a library outside the project.
        self.assertTrue(self.app.execute(MOUSE_ON_WORD, 5, "println", "mousedown", True))
        self.wait_status("Defined outside the project, so the editor does not open it.")

    def test_2_servers_end_when_the_application_quits(self):
        self.assertIn("initialize", self.server_methods())
        try:
            self.app.invoke("code_quit")
        except Exception:
            pass  # the page may go before it answers
        with open(self.server_pids) as f:
            pids = [int(line) for line in f if line.strip()]
        self.assertTrue(pids)

        def running(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return ") Z " not in f.read()
            except FileNotFoundError:
                return False
        deadline = time.time() + 30
        while any(running(pid) for pid in pids):
            self.assertLess(time.time(), deadline, "a language server outlived the application")
            time.sleep(0.2)
        self.assertIn("shutdown", self.server_methods())

A_TS = """function helper(): number {
  return 1;
}
const x: number = "text";
helper();
export { x };
"""


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
@unittest.skipUnless(os.path.exists(os.path.join(TS_SERVER_DIR, "typescript-language-server")),
                     "the TypeScript language server is not installed (scripts/setup.sh)")
class TypeScriptServer(EditorWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_world(TS_SERVER_DIR)
        cls.write("tsconfig.json", json.dumps({"compilerOptions": {"strict": True, "noEmit": True}, "include": ["src"]}))
        cls.write("src/a.ts", A_TS)
        cls.start_app()

    def test_type_error_hover_and_definition(self):
        self.open_path("src/a.ts:4:7")
        self.wait_status("1 error", timeout=120)
        self.assertTrue(self.app.execute("return !!document.querySelector('.code-area .cm-lintRange-error');"))
        self.app.screenshot("lsp-typescript-error")

        self.assertTrue(self.app.execute(MOUSE_ON_WORD, 5, "helper", "mousemove", False))
        self.app.wait_for("document.querySelector('.code-hover')?.textContent.includes('function helper(): number')",
                          timeout=60)

        self.open_path("src/a.ts:5:2")
        self.wait_status("Ln 5, Col 2")
        self.app.key("F12")
        self.wait_status("Ln 1, Col 10")

    def test_z_server_ends_when_the_application_quits(self):
        def servers():
            # This application's servers: their environment has this home.
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        cmd = f.read()
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        env = f.read().split(b"\0")
                except OSError:
                    continue
                if b"typescript-language-server" in cmd and f"HOME={self.home}".encode() in env:
                    found.append(int(pid))
            return found
        self.assertTrue(servers(), "no TypeScript server is running")
        try:
            self.app.invoke("code_quit")
        except Exception:
            pass  # the page may go before it answers
        deadline = time.time() + 30
        while servers():
            self.assertLess(time.time(), deadline, "the TypeScript server outlived the application")
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
