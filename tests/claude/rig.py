"""The Claude Code test rig: runs the real Claude Code program (installed by
scripts/setup.sh from tests/claude/agent/package-lock.json) with only the
model replaced by the scripted model of model_server.py.

    import rig
    with rig.start_model([{"text": "Hi."}], folder) as model, rig.ClaudeHome(model) as home:
        home.trust(project)
        ...  # start the application (or claude) with HOME=home.path, or env=home.env()

claude_binary()        the installed claude executable, or None
start_model(script, folder)  a started ModelServer logging to folder
ClaudeHome(model)      a temporary HOME: its login shell (bash -l) puts the
                       real claude first on PATH and exports the model
                       variables (and a TMPDIR of its own); ~/.claude.json
                       says onboarding is done and the rig's API key is
                       approved; auto mode is off; trust(folder) marks a
                       folder trusted, transcripts(folder) lists the
                       sessions' .jsonl files
StreamJson(home, cwd)  claude -p speaking stream-json both ways, with
                       permission questions on stdin/stdout
Terminal(home, cwd)    claude's interactive interface under a
                       pseudo-terminal

Other languages' tests (tests/unit/support/claude_rig.hpp) run
    rig.py serve SCRIPT.json FOLDER [--trust DIR]...
which starts the model, makes FOLDER/home, writes FOLDER/rig.json
({"port", "base_url", "home", "log", "claude"}; claude is null when it is
not installed) and serves until SIGTERM or SIGINT.
"""
import argparse
import fcntl
import glob
import json
import os
import platform
import pty
import queue
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time

import model_server

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT_DIR = os.path.join(HERE, "agent")
# Any key does: the scripted model never checks it. Claude Code asks once
# whether to use a key from the environment; ~/.claude.json answers yes for
# this one (it remembers keys by their last 20 characters).
API_KEY = "sk-ant-api03-ondrel-rig-0000000000000000"
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"


def claude_binary():
    """The installed claude executable, or None when setup has not run.

    npm with --ignore-scripts leaves node_modules/.bin/claude as a
    placeholder script (the package's install step would copy the native
    program over it), so the platform package's program comes first and
    .bin/claude counts only once it is a real program."""
    arch = {"x86_64": "x64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
    modules = os.path.join(AGENT_DIR, "node_modules")
    candidates = [os.path.join(modules, "@anthropic-ai", f"claude-code-linux-{arch}{libc}", "claude")
                  for libc in ("", "-musl")]
    candidates.append(os.path.join(modules, ".bin", "claude"))
    for path in candidates:
        try:
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF" and os.access(path, os.X_OK):
                    return os.path.realpath(path)
        except OSError:
            pass
    return None


def start_model(script, folder, tls=None):
    """A scripted model serving `script`, started, logging every request to
    folder/model-requests.jsonl. Stop it with stop() or use it in a with.
    `tls` (from loopback_tls) serves it over HTTPS."""
    server = model_server.ModelServer(script, os.path.join(folder, "model-requests.jsonl"), tls=tls)
    server.start()
    return server


def loopback_tls(folder):
    """A throwaway certificate authority and a certificate for 127.0.0.1
    signed by it, made with openssl in `folder`: (CA file, (certificate
    file, key file)). Give the CA file to Claude Code as NODE_EXTRA_CA_CERTS."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=rig test CA",
            "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
            "-out", "server.csr")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    return (os.path.join(folder, "ca.pem"),
            (os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")))


def _write_json(path, value):
    # Whole or not at all: Claude Code may read the file at any moment.
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, indent=2)
    os.replace(tmp, path)


def project_folder_name(folder):
    """The folder below ~/.claude/projects that holds a folder's transcripts."""
    return re.sub(r"[^A-Za-z0-9]", "-", os.path.realpath(folder))


class ClaudeHome:
    """A temporary HOME for running the real Claude Code against `model` (a
    ModelServer or a base URL). `exports` are further variables for its
    login shell and env(), e.g. CLAUDE_CODE_MAX_RETRIES (Claude Code retries
    a failed request up to 10 times with growing waits) or
    CLAUDE_CODE_ENABLE_TODO_TOOLS=1 (2.1.x has no TodoWrite; its task-list
    tools TaskCreate, TaskUpdate, TaskList and TaskGet are off without it).
    Removed again by close()."""

    def __init__(self, model, root=None, exports=None):
        self.base_url = model if isinstance(model, str) else model.base_url
        self._exports = dict(exports or {})
        for name in self._exports:
            if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
                raise ValueError(f"not a variable name: {name!r}")
        self._own_root = root is None
        self.root = os.path.realpath(root or tempfile.mkdtemp(prefix="claude-rig-"))
        self.path = os.path.join(self.root, "home")
        self.bin = os.path.join(self.path, ".rig", "bin")
        # Claude Code keeps its sockets and scratch folders below TMPDIR:
        # here they go with the HOME.
        self.tmp = os.path.join(self.path, ".rig", "tmp")
        os.makedirs(self.bin, exist_ok=True)
        os.makedirs(self.tmp, exist_ok=True)
        os.makedirs(os.path.join(self.path, ".claude"), exist_ok=True)
        binary = claude_binary()
        if binary:
            os.symlink(binary, os.path.join(self.bin, "claude"))
        _write_json(self.config_path, {
            # Without it Claude Code starts its first-run steps, which need
            # the internet.
            "hasCompletedOnboarding": True,
            "customApiKeyResponses": {"approved": [API_KEY[-20:]], "rejected": []},
            "projects": {},
        })
        # Auto mode, the default permission mode of 2.1.x, checks each tool
        # call with the real service and offers itself in a dialog; off, the
        # ordinary mode asks for permission the same way every time.
        _write_json(os.path.join(self.path, ".claude", "settings.json"),
                    {"permissions": {"defaultMode": "default", "disableAutoMode": "disable"}})
        lines = ["# The Claude Code test rig: the real claude first on PATH and",
                 "# the model variables pointing at the scripted model.",
                 f'export PATH={shlex.quote(self.bin)}:"$PATH"']
        lines += [f"export {k}={shlex.quote(v)}" for k, v in self.exports.items()]
        with open(os.path.join(self.path, ".rig", "env.sh"), "w") as f:
            f.write("\n".join(lines) + "\n")
        for name in (".bash_profile", ".bashrc", ".profile"):
            with open(os.path.join(self.path, name), "w") as f:
                f.write('. "$HOME/.rig/env.sh"\n')

    @property
    def variables(self):
        """The model variables the login shell exports."""
        return {
            "ANTHROPIC_BASE_URL": self.base_url,
            "ANTHROPIC_API_KEY": API_KEY,
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
            "DISABLE_AUTOUPDATER": "1",
        }

    @property
    def exports(self):
        """What the login shell exports besides PATH."""
        return dict(self.variables, TMPDIR=self.tmp, **self._exports)

    @property
    def config_path(self):
        return os.path.join(self.path, ".claude.json")

    def env(self, extra=None):
        """An environment for starting claude (or the application) directly:
        this HOME, bash as the shell, the rig's PATH and exports."""
        e = {"HOME": self.path, "SHELL": "/bin/bash", "PATH": f"{self.bin}:{SYSTEM_PATH}",
             "LANG": "C.UTF-8", "TERM": "xterm-256color", "USER": os.environ.get("USER", "root")}
        e.update(self.exports)
        e.update(extra or {})
        return e

    def trust(self, folder):
        """Marks `folder` trusted, so the interactive interface opens it
        without its safety question."""
        with open(self.config_path) as f:
            config = json.load(f)
        config.setdefault("projects", {}).setdefault(
            os.path.realpath(folder), {})["hasTrustDialogAccepted"] = True
        _write_json(self.config_path, config)

    def transcripts(self, folder):
        """The transcript files (<session id>.jsonl) of sessions run in `folder`."""
        return sorted(glob.glob(os.path.join(self.path, ".claude", "projects",
                                             project_folder_name(folder), "*.jsonl")))

    def close(self):
        shutil.rmtree(self.root if self._own_root else self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class StreamJson:
    """`claude -p` with stream-json input and output, asking for each
    permission on stdout (--permission-prompt-tool stdio): a control_request
    of subtype can_use_tool, answered with allow() or deny(). AskUserQuestion
    asks the same way; its answer is an allow whose updatedInput is the
    question's input plus "answers": {question text: chosen label}."""

    def __init__(self, home, cwd, args=(), env=None):
        self.proc = subprocess.Popen(
            [os.path.join(home.bin, "claude"), "-p", "--input-format", "stream-json",
             "--output-format", "stream-json", "--verbose", "--permission-prompt-tool", "stdio",
             *args],
            cwd=cwd, env=home.env(env), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        self.messages = []  # everything read so far
        self.stderr = b""  # gathered apart so that a chatty claude never blocks on it
        self._lines = queue.Queue()
        self._readers = [threading.Thread(target=f, daemon=True) for f in (self._read, self._read_stderr)]
        for t in self._readers:
            t.start()

    def _read_stderr(self):
        with self.proc.stderr:
            for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
                self.stderr += chunk

    def _read(self):
        with self.proc.stdout:
            for line in self.proc.stdout:
                try:
                    self._lines.put(json.loads(line))
                except ValueError:
                    self._lines.put({"type": "unparsed", "line": line.decode(errors="replace")})
        self._lines.put(None)

    def send(self, message):
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()

    def send_user(self, text):
        self.send({"type": "user", "message": {"role": "user", "content": text}})

    def answer(self, request, response):
        """Answers a control_request from claude."""
        self.send({"type": "control_response", "response": {
            "subtype": "success", "request_id": request["request_id"], "response": response}})

    def allow(self, request):
        self.answer(request, {"behavior": "allow", "updatedInput": request["request"]["input"]})

    def deny(self, request, message="Denied by the test."):
        self.answer(request, {"behavior": "deny", "message": message})

    def next(self, match, timeout=30):
        """The next message for which match(message) is true; fails when the
        output ends or the time runs out first."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                m = self._lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                last = [json.dumps(m)[:400] for m in self.messages[-3:]]
                raise AssertionError(f"no matching message from claude within {timeout} s; "
                                     f"last: {last}") from None
            if m is None:
                self._lines.put(None)
                raise AssertionError(f"claude ended (status {self.proc.wait()}) before a matching "
                                     f"message; stderr: {self.stderr[-2000:]!r}")
            self.messages.append(m)
            if match(m):
                return m

    def close(self, timeout=20):
        """Ends the input and waits for claude (ending it after `timeout`
        seconds); answers its exit status."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            status = self.proc.wait()
        # The readers close the pipes once what claude started lets go of them.
        for t in self._readers:
            t.join(5)
        return status


_ESCAPES = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>78]")


class Terminal:
    """claude's interactive interface under a pseudo-terminal of 120x40."""

    def __init__(self, home, cwd, args=(), env=None, columns=120, rows=40):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execve(os.path.join(home.bin, "claude"), ["claude", *args], home.env(env))
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.output = b""

    def _pump(self, seconds):
        r, _, _ = select.select([self.fd], [], [], seconds)
        if r:
            try:
                self.output += os.read(self.fd, 65536)
            except OSError:  # the program ended
                return False
        return True

    def text(self):
        """Everything shown so far without the terminal's control sequences
        and without white space (the interface moves the cursor instead of
        writing spaces, so only the words are dependable)."""
        return re.sub(r"\s+", "", _ESCAPES.sub(b"", self.output).decode(errors="replace"))

    def wait_for(self, words, timeout=30):
        """Waits until `words` (white space ignored) have been shown."""
        want = re.sub(r"\s+", "", words)
        deadline = time.monotonic() + timeout
        while want not in self.text():
            if time.monotonic() > deadline or not self._pump(0.1):
                raise AssertionError(f"{words!r} not shown within {timeout} s; "
                                     f"shown: {self.text()[-1500:]!r}")

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def close(self):
        # claude leads the terminal's session: its group holds what it started.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def _serve(opts):
    with open(opts.script) as f:
        script = json.load(f)
    folder = os.path.realpath(opts.folder)
    model = start_model(script, folder)
    home = ClaudeHome(model, root=folder)
    for d in opts.trust:
        home.trust(d)
    _write_json(os.path.join(folder, "rig.json"), {
        "port": model.port, "base_url": model.base_url, "home": home.path,
        "log": model.log_path, "claude": claude_binary()})
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    model.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="The Claude Code test rig.")
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve", help="start the scripted model and make a HOME in FOLDER")
    serve.add_argument("script", help="JSON file: a list of model turns")
    serve.add_argument("folder")
    serve.add_argument("--trust", action="append", default=[], help="a folder to mark trusted")
    _serve(parser.parse_args())
