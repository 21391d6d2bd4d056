/*
 * Describes the agent programs the application can start and keeps the drivers that run them. Two
 * constant tables feed it: a catalogue of programs, and the rows that differ between ACP agents.
 * They are joined by id into profiles, which are built anew on each request and can be written out
 * as JSON. A profile names its driver only as a string; the driver object is found in a registry
 * behind a mutex and must have been registered first. Launch words keep placeholders such as {id}
 * until expand_placeholder fills them.
 */
#include "agents/profiles.hpp"

#include <map>
#include <mutex>

namespace ondrel {

namespace {

using Words = std::vector<std::string>;

// Entries are filled by position, and neighbouring fields can share a type, so two swapped lists
// may still compile. The id is the key that joins an entry to its driver row. A program may have
// several key groups, as opencode does, or none.
const std::vector<AgentProgram> kCatalogue = {
    {"claude", "Claude Code", {"claude"}, {"claude", "auth", "login"}, {".claude/.credentials.json"},
     {".claude.json"}, {{{"ANTHROPIC_API_KEY"}, "anthropic", {"ANTHROPIC_BASE_URL"}}}},
    {"codex", "Codex CLI", {"codex"}, {"codex", "login"}, {".codex/auth.json"}, {".codex/config.toml"},
     {{{"OPENAI_API_KEY", "CODEX_API_KEY"}, "openai", {"OPENAI_BASE_URL"}}}},
    {"copilot", "GitHub Copilot CLI", {"copilot"}, {"copilot", "login"}, {}, {".copilot/mcp-config.json"}, {}},
    {"gemini", "Gemini CLI", {"gemini"}, {"gemini"}, {".gemini/oauth_creds.json"}, {".gemini/settings.json"},
     {{{"GEMINI_API_KEY"}, "google", {"GEMINI_API_BASE_URL", "GOOGLE_GEMINI_BASE_URL"}}}},
    {"cursor", "Cursor CLI", {"cursor-agent"}, {"cursor-agent", "login"}, {}, {".cursor/mcp.json"}, {}},
    {"opencode", "OpenCode", {"opencode"}, {"opencode", "auth", "login"}, {".local/share/opencode/auth.json"},
     {".config/opencode/opencode.json", ".config/opencode/opencode.jsonc"},
     {{{"ANTHROPIC_API_KEY"}, "anthropic", {"ANTHROPIC_BASE_URL"}},
      {{"OPENAI_API_KEY"}, "openai", {"OPENAI_BASE_URL"}}}},
    {"goose", "Goose", {"goose"}, {"goose", "configure"}, {}, {".config/goose/config.yaml"}, {}},
    {"qwen", "Qwen Code", {"qwen"}, {"qwen"}, {".qwen/oauth_creds.json"}, {".qwen/settings.json"},
     {{{"OPENAI_API_KEY"}, "openai", {"OPENAI_BASE_URL"}}}},
    {"cline", "Cline CLI", {"cline"}, {"cline", "auth"}, {}, {}, {}},
    {"droid", "Droid", {"droid"}, {"droid"}, {}, {}, {}},
    {"kiro", "Kiro CLI", {"kiro-cli"}, {"kiro-cli", "login"}, {}, {}, {}},
    {"aider", "Aider", {"aider"}, {}, {".aider/oauth-keys.env"}, {}, {}},
};

// What sets one ACP row apart from the others.
struct AcpRow {
  const char* id;
  const char* binary;
  Words args;
  // Starts the agent's own terminal interface on an earlier session. An empty list would switch
  // off the profile's terminal capability.
  Words tui_resume;
  const char* agent_hooks;
  const char* adapter;    // null: none
  const char* setup_key;  // null: none
};

// The order here is the order of the profiles in the table. The binary need not be the program a
// user runs: codex is driven through codex-acp but resumed in a terminal with codex. {id} may be a
// word of its own or part of one, as in --resume={id}.
const AcpRow kAcpRows[] = {
    {"codex", "codex-acp", {}, {"codex", "resume", "{id}"}, "governor", "@agentclientprotocol/codex-acp", "codex"},
    {"copilot", "copilot", {"--acp"}, {"copilot", "--resume={id}"}, "governor", nullptr, "copilot"},
    {"gemini", "gemini", {"--experimental-acp"}, {"gemini", "--resume", "{id}"}, "governor", nullptr, "gemini"},
    {"cursor", "cursor-agent", {"acp"}, {"cursor-agent", "--resume={id}"}, "governor", nullptr, "cursor"},
    {"opencode", "opencode", {"acp"}, {"opencode", "--session", "{id}"}, "", nullptr, "opencode"},
    {"goose", "goose", {"acp"}, {"goose", "session", "--resume", "--session-id", "{id}"}, "", nullptr, "goose"},
    {"qwen", "qwen", {"--acp"}, {"qwen", "--resume", "{id}"}, "", nullptr, "qwen"},
    {"cline", "cline", {"--acp"}, {"cline", "--id", "{id}"}, "enforce", nullptr, "cline"},
    {"droid", "droid", {"exec", "--output-format", "acp"}, {"droid", "--resume", "{id}"}, "", nullptr, nullptr},
    {"kiro", "kiro-cli", {"acp"}, {"kiro-cli", "chat", "--resume-id", "{id}"}, "enforce", nullptr, "kiro"},
};

// Joins the key variables of all groups in catalogue order: opencode gives ANTHROPIC_API_KEY, then
// OPENAI_API_KEY. The base URL variables are left out.
Words key_env_of(const AgentProgram& p) {
  Words out;
  for (const auto& k : p.keys) out.insert(out.end(), k.key_vars.begin(), k.key_vars.end());
  return out;
}

// Name, sign-in and key variables from the catalogue entry of the id.
void fill_from_catalogue(AgentProfile& row) {
  if (auto p = agent_program(row.id)) {
    row.name = p->name;
    row.sign_in = p->sign_in;
    row.key_env = key_env_of(*p);
  } else {
    // Without a catalogue entry the id serves as the name, and the sign-in words and key variables
    // stay empty.
    row.name = row.id;
  }
}

// The order matters: the id must be set before the catalogue is asked, and key_env must be filled
// before attach, whose third value depends on it. Copilot has no key variables, so it gets false
// there; gemini has one and gets true.
AgentProfile acp_row(const AcpRow& d) {
  AgentProfile row;
  row.id = d.id;
  fill_from_catalogue(row);
  row.driver = "acp";
  row.launch.binary = d.binary;
  row.launch.args = d.args;
  row.launch.tui_resume = d.tui_resume;
  if (d.adapter) row.launch.adapter = d.adapter;
  // One id decides three things together: the second and fifth capabilities are cleared and a
  // warning is set.
  const bool careless = row.id == "qwen";
  row.attach = {true, "", !row.key_env.empty(), d.agent_hooks,
                d.setup_key ? std::optional<std::string>(d.setup_key) : std::nullopt, true};
  row.caps = {true, !careless, true, !row.launch.tui_resume.empty(), !careless};
  if (careless) row.warning = "Runs tools without asking for approval";
  return row;
}

Json words_json(const Words& w) {
  Json a = Json::array();
  for (const auto& s : w) a.push_back(s);
  return a;
}

// A missing value becomes an explicit null, so the key is present in the JSON either way.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// mu guards drivers. std::less<> lets find take a string_view without building a string.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<AgentDriver>, std::less<>> drivers;
};

// Built on first use, which C++ makes thread-safe, so a driver can register even while other
// globals are still being constructed.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Json to_json(const AgentProfile& p) {
  Json launch = Json::object();
  launch["binary"] = p.launch.binary;
  launch["args"] = words_json(p.launch.args);
  launch["resume_args"] = words_json(p.launch.resume_args);
  Json env = Json::array();
  // Each variable becomes a [name, value] pair in a list, which keeps the order an object might
  // not.
  for (const auto& [k, v] : p.launch.env) env.push_back(Json::array({k, v}));
  launch["env"] = std::move(env);
  launch["model_args"] = words_json(p.launch.model_args);
  launch["adapter"] = opt_json(p.launch.adapter);
  launch["tui_resume"] = words_json(p.launch.tui_resume);

  Json attach = Json::object();
  attach["mcp"] = p.attach.mcp;
  attach["hooks"] = p.attach.hooks;
  attach["proxy"] = p.attach.proxy;
  attach["agent_hooks"] = p.attach.agent_hooks;
  attach["setup_key"] = opt_json(p.attach.setup_key);
  attach["guide"] = p.attach.guide;

  Json caps = Json::object();
  caps["chat"] = p.caps.chat;
  caps["approvals"] = p.caps.approvals;
  caps["resume"] = p.caps.resume;
  caps["terminal"] = p.caps.terminal;
  caps["queen"] = p.caps.queen;

  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["driver"] = p.driver;
  j["launch"] = std::move(launch);
  j["attach"] = std::move(attach);
  j["caps"] = std::move(caps);
  j["sign_in"] = words_json(p.sign_in);
  j["key_env"] = words_json(p.key_env);
  j["warning"] = opt_json(p.warning);
  return j;
}

const std::vector<AgentProgram>& agent_program_catalogue() { return kCatalogue; }

std::optional<AgentProgram> agent_program(std::string_view id) {
  for (const auto& p : kCatalogue)
    if (p.id == id) return p;
  return std::nullopt;
}

// Builds a new table on each call, so a caller may change or move from its rows. Claude comes
// first, then the ACP rows, then aider.
std::vector<AgentProfile> agent_driver_table() {
  std::vector<AgentProfile> rows;

  AgentProfile claude;
  claude.id = "claude";
  fill_from_catalogue(claude);
  claude.name = "Claude Code";
  claude.driver = "claude-pty";
  claude.launch.binary = "claude";
  claude.launch.args = {"--session-id", "{id}"};
  claude.launch.resume_args = {"--resume", "{id}"};
  claude.launch.model_args = {"--model", "{model}"};
  claude.attach = {true, "claude-settings", true, "governor", "claude", true};
  claude.caps = {true, true, true, true, true};
  rows.push_back(std::move(claude));

  for (const auto& d : kAcpRows) rows.push_back(acp_row(d));

  AgentProfile aider;
  aider.id = "aider";
  fill_from_catalogue(aider);
  aider.driver = "terminal";
  aider.launch.binary = "aider";
  aider.launch.resume_args = {"--restore-chat-history"};
  aider.attach = {false, "", false, "", std::nullopt, false};
  aider.caps = {false, false, true, true, false};
  rows.push_back(std::move(aider));
  return rows;
}

std::optional<AgentProfile> agent_driver_lookup(std::string_view id) {
  // The loop keeps the temporary table alive, and nobody else sees it, so the matching row can be
  // moved out.
  for (auto& row : agent_driver_table())
    if (row.id == id) return std::move(row);
  return std::nullopt;
}

bool claude_agent_flag(bool wanted) {
  if (!wanted) return false;
  auto row = agent_driver_lookup("claude");
  return row && row->attach.guide;
}

// Replaces each occurrence in a single pass and does not search the inserted value again. For
// --resume={id} and the value a1, the hit is at 9, so --resume= and a1 are appended and the search
// goes on at 13. The number of words stays the same, even if a word becomes empty.
std::vector<std::string> expand_placeholder(const std::vector<std::string>& words, std::string_view placeholder,
                                            std::string_view value) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    std::string s;
    size_t at = 0;
    while (true) {
      size_t hit = w.find(placeholder, at);
      // An empty placeholder would match at once without moving forward, and the loop would not
      // end. Breaking here leaves the word unchanged.
      if (hit == std::string::npos || placeholder.empty()) break;
      s.append(w, at, hit - at).append(value);
      at = hit + placeholder.size();
    }
    s.append(w, at, std::string::npos);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> expand_model_placeholder(const std::vector<std::string>& words, std::string_view model) {
  return expand_placeholder(words, "{model}", model);
}

void register_agent_driver(std::shared_ptr<AgentDriver> driver) {
  if (!driver) return;
  // The name is taken before the pointer is moved into the map. A second driver of the same name
  // replaces the first.
  std::string name = driver->name();
  std::lock_guard lk(registry().mu);
  registry().drivers[name] = std::move(driver);
}

std::expected<std::shared_ptr<AgentDriver>, std::string> find_agent_driver(std::string_view name) {
  std::lock_guard lk(registry().mu);
  auto it = registry().drivers.find(name);
  if (it == registry().drivers.end())
    return std::unexpected("The " + std::string(name) + " driver is not available in this build.");
  // Returns a shared owner, so the driver outlives a later replacement in the registry for as long
  // as the caller holds it.
  return it->second;
}

}  // namespace ondrel
