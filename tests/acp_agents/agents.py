"""The published ACP agents of this folder (installed from its lock file by
scripts/setup.sh) for the end-to-end tests: where their programs are, the
shell lines that start them, and the scripted model servers they use
offline (Qwen Code speaks the OpenAI chat-completions API, the Claude
adapter the Anthropic messages API, Gemini CLI the Gemini API and the Codex
bridge the OpenAI Responses API)."""
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = os.path.join(HERE, "node_modules")
QWEN = os.path.join(MODULES, "@qwen-code", "qwen-code", "cli-entry.js")
CLAUDE_ADAPTER = os.path.join(MODULES, "@zed-industries", "claude-agent-acp", "dist", "index.js")
GEMINI = os.path.join(MODULES, "@google", "gemini-cli", "bundle", "gemini.js")
CODEX_ACP = os.path.join(MODULES, "@zed-industries", "codex-acp-linux-x64", "bin", "codex-acp")

sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "claude"))
import chat_server  # noqa: E402
import gemini_server  # noqa: E402
import model_server  # noqa: E402
import responses_server  # noqa: E402


def installed(*programs):
    """Whether the agents' programs are there (Qwen Code and the Claude
    adapter unless named)."""
    return all(os.path.isfile(p) for p in (programs or (QWEN, CLAUDE_ADAPTER)))


def start_server(server_class, script, folder):
    """A started scripted model logging to folder/model-requests.jsonl."""
    server = server_class(script, os.path.join(folder, "model-requests.jsonl"))
    server.start()
    return server


def start_chat_model(script, folder):
    return start_server(chat_server.ChatServer, script, folder)


def start_messages_model(script, folder):
    return start_server(model_server.ModelServer, script, folder)


def start_gemini_model(script, folder):
    return start_server(gemini_server.GeminiServer, script, folder)


def start_responses_model(script, folder):
    return start_server(responses_server.ResponsesServer, script, folder)


def binary_wrapper(program, version):
    """As wrapper(), for a native program."""
    return f"[ \"$1\" = --version ] && echo {version} && exit 0\nexec '{program}' \"$@\"\n"


def gemini_home(home):
    """Gemini CLI's settings for an offline run on an API key: no update
    check, no usage statistics."""
    os.makedirs(os.path.join(home, ".gemini"), exist_ok=True)
    with open(os.path.join(home, ".gemini", "settings.json"), "w") as f:
        json.dump({"security": {"auth": {"selectedType": "gemini-api-key"}},
                   "general": {"disableAutoUpdate": True, "disableUpdateNag": True},
                   "privacy": {"usageStatisticsEnabled": False}}, f)


def gemini_exports(model):
    return {"GEMINI_API_KEY": "rig-gemini-key", "GOOGLE_GEMINI_BASE_URL": model.base_url}


def codex_home(home, model):
    """Codex's config.toml naming the scripted Responses server as its model
    provider; Codex asks before every command it runs, and runs an allowed
    one as it is (no sandbox of its own that could refuse it)."""
    os.makedirs(os.path.join(home, ".codex"), exist_ok=True)
    with open(os.path.join(home, ".codex", "config.toml"), "w") as f:
        f.write('model = "gpt-5.4"\nmodel_provider = "rig"\napproval_policy = "untrusted"\n'
                'sandbox_mode = "danger-full-access"\ncheck_for_update_on_startup = false\n'
                f'[model_providers.rig]\nname = "rig"\nbase_url = "{model.base_url}/v1"\n'
                'wire_api = "responses"\nenv_key = "RIG_API_KEY"\n')


CODEX_EXPORTS = {"RIG_API_KEY": "rig-codex-key", "OPENAI_API_KEY": "rig-codex-key"}


def wrapper(program, version):
    """The body of a shell script that answers the agents list's version
    question and otherwise runs `program` with its arguments."""
    return f"[ \"$1\" = --version ] && echo {version} && exit 0\nexec node '{program}' \"$@\"\n"


def class_folder(cls, prefix):
    """A temporary folder for a test class (cls.tmp), removed after it; the
    answer is the project folder that base.start_agent_world makes there."""
    cls.tmp = tempfile.mkdtemp(prefix=prefix)
    cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
    return os.path.join(cls.tmp, "home", "project")


class PaneReading:
    """What a test class with `app` reads of and does in the conversation
    pane of the session it shows."""

    def pane(self, css):
        return self.app.execute(f"return [...document.querySelectorAll('#agent-pane {css}')].map(e => e.textContent);")

    def card(self):
        """The permission card: its title and its buttons."""
        return self.app.execute(
            "const c = document.querySelector('#agent-pane .pane-ask');"
            "return c && {text: c.querySelector('.pane-ask-t').textContent,"
            " buttons: [...c.querySelectorAll('.pane-ask-a > button')].map(b => b.textContent)};")

    def wait_card(self, timeout=60):
        self.app.wait_for("document.querySelector('#agent-pane .pane-ask')", timeout=timeout)
        return self.card()

    def send(self, text):
        """Sends a message once the agent runs and the last turn is over. A
        resumed agent replays its conversation into the pane before its
        start has finished, and a message sent then finds no agent yet: the
        head's End is offered once it runs."""
        self.app.wait_for("document.getElementById('sess-kill')?.disabled === false"
                          " && document.getElementById('pane-stop').disabled === true", timeout=60)
        self.app.execute("document.getElementById('pane-input').value = arguments[0];", text)
        self.app.click("#pane-send")

    def asked(self, start, timeout=60):
        """Waits for a message of the person that begins with `start`."""
        self.app.wait_for("[...document.querySelectorAll('#agent-pane .pane-user')].some(e => "
                          f"e.textContent.trim().startsWith({start!r}))", timeout=timeout)

    def answered(self, text, timeout=60):
        self.app.wait_for("[...document.querySelectorAll('#agent-pane .pane-ai')].some(e => e.textContent === "
                          f"{text!r})", timeout=timeout)

    def end_and_resume(self):
        """Ends the session from its head and starts it again with Resume."""
        self.app.wait_for("document.getElementById('sess-kill')?.disabled === false")
        self.app.click("#sess-kill")
        self.app.wait_for("document.querySelector('#agent-pane .pane-ended')", timeout=60)
        self.resume()

    def resume(self):
        """Starts the ended session again with Resume in its head (clicked
        again should a redraw of the head take the click): Resume is off
        once the session starts. The pane says the agent has ended until
        the new one opens its conversation."""
        self.app.click_until("#sess-resume", "document.getElementById('sess-resume')?.disabled === true", timeout=20,
                             ready="document.getElementById('sess-resume')?.disabled === false")
