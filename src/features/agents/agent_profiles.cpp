/*
 * Holds the built-in data about agent programs: a static catalogue of binaries, sign-in commands,
 * files and key variables, and a table of launch profiles derived partly from it. Profiles for the
 * "acp" driver come from short constant rows through one shared builder, while claude and aider
 * are filled in field by field. Each profile takes its sign-in command and key variables from the
 * catalogue by id, so ids have to match between the two tables. The catalogue is built once and
 * shared by reference; the profiles are rebuilt and handed out by value.
 */
#include "features/agents/agent_profiles.hpp"

namespace ondrel {

namespace {

using Words = std::vector<std::string>;

ProviderKeyVars key(Words vars, std::string provider, Words base) {
  return {std::move(vars), std::move(provider), std::move(base)};
}

const ProviderKeyVars kAnthropic = key({"ANTHROPIC_API_KEY"}, "anthropic", {"ANTHROPIC_BASE_URL"});
const ProviderKeyVars kOpenAi = key({"OPENAI_API_KEY"}, "openai", {"OPENAI_BASE_URL"});

// Joins the key variables of every provider in catalogue order, without removing duplicates; base
// URL variables are left out. opencode gives ANTHROPIC_API_KEY, then OPENAI_API_KEY. A null
// program gives an empty list.
Words key_env_of(const AgentProgram* p) {
  Words out;
  if (!p) return out;
  for (const auto& k : p->keys) out.insert(out.end(), k.key_vars.begin(), k.key_vars.end());
  return out;
}

// The constant part of one ACP row; the rest follows from the catalogue.
struct AcpRow {
  // Has to equal a catalogue id; otherwise the profile shows the id as its name and has no sign-in
  // command or key variables.
  const char* id;
  const char* binary;
  Words args;
  Words tui_resume;
  const char* agent_hooks;
  std::optional<std::string> adapter;
  std::optional<std::string> setup_key;
};

// Leaves resume_args, model_args and env empty: an ACP row carries its resume command in
// tui_resume instead.
AgentProfile acp_profile(const AcpRow& r) {
  const AgentProgram* prog = agent_program(r.id);
  AgentProfile p;
  p.id = r.id;
  p.name = prog ? prog->name : r.id;
  p.driver = "acp";
  p.launch.binary = r.binary;
  p.launch.args = r.args;
  p.launch.adapter = r.adapter;
  p.launch.tui_resume = r.tui_resume;
  p.sign_in = prog ? prog->sign_in : Words{};
  p.key_env = key_env_of(prog);
  // Filled by position, in the order mcp, hooks, proxy, agent_hooks, setup_key, guide. proxy is on
  // only when the catalogue lists key variables, so it is true for codex and false for goose.
  p.attach = {true, "", !p.key_env.empty(), r.agent_hooks, r.setup_key, true};
  const bool asks = p.id != "qwen";
  // Five bools by position (chat, approvals, resume, terminal, queen), so a swap would still
  // compile. For qwen this gives true, false, true, true, false: without approvals it cannot be a
  // queen either.
  p.caps = {true, asks, true, !p.launch.tui_resume.empty(), asks};
  if (!asks) p.warning = "Runs tools without asking for approval";
  return p;
}

}  // namespace

// Built on the first call, and never changed afterwards, so references and pointers into it stay
// valid. Rows are filled by position in the member order of AgentProgram.
const std::vector<AgentProgram>& agent_program_catalogue() {
  static const std::vector<AgentProgram> kCatalogue = {
      {"claude",
       "Claude Code",
       {"claude"},
       {"claude", "auth", "login"},
       {".claude/.credentials.json"},
       {".claude.json"},
       {kAnthropic}},
      {"codex",
       "Codex CLI",
       {"codex"},
       {"codex", "login"},
       {".codex/auth.json"},
       {".codex/config.toml"},
       {key({"OPENAI_API_KEY", "CODEX_API_KEY"}, "openai", {"OPENAI_BASE_URL"})}},
      {"copilot", "GitHub Copilot CLI", {"copilot"}, {"copilot", "login"}, {}, {".copilot/mcp-config.json"}, {}},
      {"gemini",
       "Gemini CLI",
       {"gemini"},
       {"gemini"},
       {".gemini/oauth_creds.json"},
       {".gemini/settings.json"},
       {key({"GEMINI_API_KEY"}, "google", {"GEMINI_API_BASE_URL", "GOOGLE_GEMINI_BASE_URL"})}},
      {"cursor", "Cursor CLI", {"cursor-agent"}, {"cursor-agent", "login"}, {}, {".cursor/mcp.json"}, {}},
      {"opencode",
       "OpenCode",
       {"opencode"},
       {"opencode", "auth", "login"},
       {".local/share/opencode/auth.json"},
       {".config/opencode/opencode.json", ".config/opencode/opencode.jsonc"},
       {kAnthropic, kOpenAi}},
      {"goose", "Goose", {"goose"}, {"goose", "configure"}, {}, {".config/goose/config.yaml"}, {}},
      {"qwen", "Qwen Code", {"qwen"}, {"qwen"}, {".qwen/oauth_creds.json"}, {".qwen/settings.json"}, {kOpenAi}},
      {"cline", "Cline CLI", {"cline"}, {"cline", "auth"}, {}, {}, {}},
      {"droid", "Droid", {"droid"}, {"droid"}, {}, {}, {}},
      {"kiro", "Kiro CLI", {"kiro-cli"}, {"kiro-cli", "login"}, {}, {}, {}},
      {"aider", "Aider", {"aider"}, {}, {".aider/oauth-keys.env"}, {}, {}},
  };
  return kCatalogue;
}

// Exact, case-sensitive match. The pointer refers into the static catalogue: callers do not free
// it, and it is null for an unknown id.
const AgentProgram* agent_program(std::string_view id) {
  for (const auto& p : agent_program_catalogue())
    if (p.id == id) return &p;
  return nullptr;
}

std::vector<AgentProfile> agent_driver_table() {
  std::vector<AgentProfile> table;

  AgentProfile claude;
  claude.id = "claude";
  claude.name = "Claude Code";
  claude.driver = "claude-pty";
  claude.launch.binary = "claude";
  claude.launch.args = {"--session-id", "{id}"};
  claude.launch.resume_args = {"--resume", "{id}"};
  claude.launch.model_args = {"--model", "{model}"};
  claude.attach = {true, "claude-settings", true, "governor", "claude", true};
  claude.caps = {true, true, true, true, true};
  // The result is dereferenced without a test, so the catalogue has to keep its claude row; the
  // aider lookups below rely on their row in the same way.
  claude.sign_in = agent_program("claude")->sign_in;
  claude.key_env = key_env_of(agent_program("claude"));
  table.push_back(std::move(claude));

  // codex is the one row with an adapter, and the one whose driven binary (codex-acp) differs from
  // the command that resumes it in a terminal (codex). droid is the one without a setup key.
  const std::vector<AcpRow> acp = {
      {"codex", "codex-acp", {}, {"codex", "resume", "{id}"}, "governor", "@agentclientprotocol/codex-acp", "codex"},
      {"copilot", "copilot", {"--acp"}, {"copilot", "--resume={id}"}, "governor", std::nullopt, "copilot"},
      {"gemini", "gemini", {"--experimental-acp"}, {"gemini", "--resume", "{id}"}, "governor", std::nullopt, "gemini"},
      {"cursor", "cursor-agent", {"acp"}, {"cursor-agent", "--resume={id}"}, "governor", std::nullopt, "cursor"},
      {"opencode", "opencode", {"acp"}, {"opencode", "--session", "{id}"}, "", std::nullopt, "opencode"},
      {"goose", "goose", {"acp"}, {"goose", "session", "--resume", "--session-id", "{id}"}, "", std::nullopt, "goose"},
      {"qwen", "qwen", {"--acp"}, {"qwen", "--resume", "{id}"}, "", std::nullopt, "qwen"},
      {"cline", "cline", {"--acp"}, {"cline", "--id", "{id}"}, "enforce", std::nullopt, "cline"},
      {"droid",
       "droid",
       {"exec", "--output-format", "acp"},
       {"droid", "--resume", "{id}"},
       "",
       std::nullopt,
       std::nullopt},
      {"kiro", "kiro-cli", {"acp"}, {"kiro-cli", "chat", "--resume-id", "{id}"}, "enforce", std::nullopt, "kiro"},
  };
  for (const auto& r : acp) table.push_back(acp_profile(r));

  // attach is not set here, so aider keeps the defaults: every switch off, empty hook names and no
  // setup key.
  AgentProfile aider;
  aider.id = "aider";
  aider.name = agent_program("aider")->name;
  aider.driver = "terminal";
  aider.launch.binary = "aider";
  // Holds no {id} placeholder, unlike the resume arguments of claude.
  aider.launch.resume_args = {"--restore-chat-history"};
  aider.caps = {false, false, true, true, false};
  aider.sign_in = agent_program("aider")->sign_in;
  aider.key_env = key_env_of(agent_program("aider"));
  table.push_back(std::move(aider));
  return table;
}

std::optional<AgentProfile> agent_driver_lookup(std::string_view id) {
  // The table is a temporary that lives until the loop ends, so the matching row can be moved out
  // instead of copied. Each lookup builds the whole table.
  for (auto& p : agent_driver_table())
    if (p.id == id) return std::move(p);
  return std::nullopt;
}

Json agent_profile_json(const AgentProfile& p) { return write_record(p); }

}  // namespace ondrel
