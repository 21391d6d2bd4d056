/*
 * Sends bus messages and turns what comes back into answers. A local post goes to the running
 * service and a post for a host through the tool run there; a team post either runs the tool
 * twice, to find the session's agent and then to post as it, or hands a record to the signer that
 * was set. Team posts check address, category and project before anything runs. Failures are
 * worded to separate a message that was not sent from one that may have been, because sending
 * again could deliver it twice.
 */
#include "features/bus/posts.hpp"

#include <algorithm>
#include <mutex>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/bus/snapshot.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/service.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/needs_you/needs_you.hpp"

namespace ondrel::bus {

namespace {

// For a service reply that cannot be read as a success. The post may have taken effect by then, so
// the text must not say that nothing was sent.
const char kUnconfirmed[] =
    "Ondrel did not confirm the message. It may have been sent; look in Messages before sending it again.";
// Added to a successful team post whose answer has no known cloud state.
const char kNoteUnknownCloud[] = "This Ondrel does not say whether the message leaves the machine.";
const char kNotVault[] = "Not a vault bus address (#workspace/vault).";
const char kNotCategory[] = "A message to your team's Ondrel is a question or a progress note.";
const char kNoProject[] = "A message to your team's Ondrel needs its project.";

std::mutex g_signer_mu;
MessageSigner g_signer;

bool id_char(char c, bool with_at) {
  return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_' || (with_at && c == '@');
}

// The first character must be a letter or digit, which rules out "..", "." and a leading dash.
bool is_vault_name_part(std::string_view s) {
  if (s.empty() || s.size() > 64 || !text::is_ascii_alnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Without a code the key is left out, not set to null.
Json fail(std::string error, std::optional<std::string> code = std::nullopt) {
  Json r = Json::object();
  r["ok"] = false;
  if (code) r["code"] = *code;
  r["error"] = std::move(error);
  return r;
}

}  // namespace

// "\n  \n error: busy \n" gives "error: busy". Text with nothing but blank lines gives an empty
// string, which callers take as no message.
std::string first_nonblank_line(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text::trim(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// The limit counts bytes, not characters, so a letter of two bytes in UTF-8 counts twice.
bool message_refused(std::string_view message) { return message.size() > kMessageMax || text::trim(message).empty(); }

// The id ends up on a command line after --as; the rule for its first character keeps it from
// starting with a dash and looking like an option.
bool is_bus_agent_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || !text::is_ascii_alnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return id_char(c, true); });
}

// Unlike an agent id, it may start with any of its allowed characters, but "@" is not one of them.
bool is_bus_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return id_char(c, false); });
}

// "#team/main" passes. "#team/a/b" fails because the second part would hold a slash, and "#/main"
// because the first part is empty.
bool is_team_address(std::string_view a) {
  if (!a.starts_with("#")) return false;
  a.remove_prefix(1);
  auto slash = a.find('/');
  if (slash == std::string_view::npos) return false;
  return is_vault_name_part(a.substr(0, slash)) && is_vault_name_part(a.substr(slash + 1));
}

// The error is looked for before the kind, so the tool's message and code survive. Ids that are
// not text are skipped here, whereas bus_post_local rejects the whole service answer for one.
Json read_bus_post_answer(const std::optional<Json>& answer) {
  if (!answer) return fail("Ondrel gave no answer.");
  if (auto err = cli_error_from_answer(*answer)) return fail(needs_you::clip_one_line(err->message, 240), err->code);
  Json kind = answer->is_object() ? answer->value("kind", Json()) : Json();
  if (kind != Json("agent.post") && kind != Json("bus.post")) return fail("Ondrel gave no bus.post answer.");
  Json ids = Json::array();
  if (auto it = answer->find("ids"); it != answer->end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) ids.push_back(v);
  Json cloud = nullptr;
  if (auto it = answer->find("cloud"); it != answer->end() && it->is_object()) {
    Json state = it->value("state", Json());
    // Any other state leaves `cloud` null, which team_post_as_orchestrator reports as not known.
    if (state == Json("queued") || state == Json("withheld") || state == Json("local_only")) {
      Json reason = it->value("reason", Json());
      cloud = Json::object();
      cloud["state"] = state;
      cloud["reason"] = reason.is_string() ? reason : Json(nullptr);
    }
  }
  Json r = Json::object();
  r["ok"] = true;
  r["ids"] = std::move(ids);
  r["cloud"] = std::move(cloud);
  r["sender"] = answer->value("sender", Json());
  return r;
}

// An object on standard output decides, whatever the error stream holds. Failing that, the text is
// searched for signs of a tool without the command, and then its first line becomes the error.
Json read_cli_bus_post_output(std::string_view out, std::string_view err) {
  if (auto doc = json_object_in_output(out)) return read_bus_post_answer(*doc);
  // The newline keeps the end of one stream and the start of the other from forming a match
  // together.
  std::string both = std::string(out) + "\n" + std::string(err);
  if (both.find("unknown command") != std::string::npos || both.find("unrecognized subcommand") != std::string::npos)
    return fail("Messages to your team's Ondrel need a newer Ondrel (agent-bus/1 bus post).", "unsupported");
  std::string line = first_nonblank_line(err);
  if (line.empty()) line = first_nonblank_line(out);
  if (line.empty()) return fail("Ondrel gave no answer.");
  return fail(needs_you::clip_one_line(line, 240));
}

Json orchestrator_not_registered_answer() {
  return fail("The Orchestrator is not connected to Ondrel yet. Restart the Orchestrator, then try again.",
              "orchestrator_not_registered");
}

// "~/app" with the home "/home/u/" gives "/home/u/app", and with the home "/" it gives "/app".
// "~other/app" comes back unchanged, and so does any root when the home cannot be read or is not
// absolute.
std::string expand_host_home(HostFileService& host_files, const std::string& host, const std::string& root) {
  if (root != "~" && !root.starts_with("~/")) return root;
  auto home = hostfs_session(host_files, host);
  if (!home || home->empty() || !home->starts_with("/")) return root;
  std::string h = *home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (h == "/") h.clear();
  return h + root.substr(1);
}

// No recipients means a broadcast, stated by its own key; `to` and `broadcast` are never both set.
// An empty thread or project is left out like a missing one.
Json agent_post_body(const std::vector<std::string>& to, const std::string& message,
                     const std::optional<std::string>& project_root, const std::optional<std::string>& thread) {
  Json body = Json::object();
  body["message"] = message;
  if (to.empty()) body["broadcast"] = true;
  else body["to"] = to;
  if (thread && !thread->empty()) body["thread"] = *thread;
  if (project_root && !project_root->empty()) body["project_root"] = *project_root;
  return body;
}

std::expected<std::vector<std::string>, Failure> bus_post_local(
    HostFileService& host_files, const std::optional<std::string>& host, const std::vector<std::string>& to,
    const std::string& message, const std::optional<std::string>& project_root,
    const std::optional<std::string>& thread, std::chrono::nanoseconds answer_limit) {
  // A host post goes through the tool there and needs a project, because the tool is run in that
  // folder. A post without a host goes to the service and may lack one.
  if (host) {
    if (!project_root || project_root->empty())
      return std::unexpected(std::string("A message to a host's agents needs their project."));
    // The expanded path is both the folder of the run and the project argument, so the two agree.
    std::string folder = expand_host_home(host_files, *host, *project_root);
    auto run = TRY(host_ondrel_cli_with_env(host_files, *host, folder,
                                            host_bus_post_args(to, message, thread, std::nullopt, folder), {}));
    std::optional<Json> doc = json_object_in_output(run.out);
    Json answer = read_bus_post_answer(doc);
    if (!answer["ok"].get<bool>()) return std::unexpected(answer["error"].get<std::string>());
    return answer["ids"].get<std::vector<std::string>>();
  }
  ServiceReply reply = service_post_kind("agent.post", agent_post_body(to, message, project_root, thread), {},
                                         answer_limit);
  // None is read as a post that did not go through: both sentences below say that nothing was sent
  // and invite another try.
  if (reply.kind == ServiceReply::Kind::None) {
    // The link is read after the post: a service that stopped since it was
    // last reached has just been dropped. A route refused with 404 or 405
    // drops the link too, yet the service is there.
    const bool linked = reply.status == 404 || reply.status == 405 || cached_link_state() >= 2;
    if (!linked)
      return std::unexpected(std::string(
          "The Ondrel service is not running, so nothing was sent. Start it (ondrel serve), then send again."));
    return std::unexpected(
        std::string("This Ondrel does not take messages from the app (no agent.post), so nothing was sent. Update "
                    "Ondrel, then send again."));
  }
  // Here the outcome is open, so the sentence sends the reader to Messages first.
  if (reply.kind == ServiceReply::Kind::Failed)
    return std::unexpected("Ondrel did not confirm the message (" + reply.message +
                           "). It may have been sent; look in Messages before sending it again.");
  // The service has answered, so from here on anything but an error object or a complete list of
  // ids is reported as unconfirmed.
  auto doc = json::parse(text::trim(reply.answer.text));
  if (!doc) return std::unexpected(std::string(kUnconfirmed));
  if (auto err = cli_error_from_answer(*doc)) return std::unexpected(needs_you::clip_one_line(err->message, 240));
  if (!doc->is_object() || doc->value("kind", Json()) != Json("agent.post"))
    return std::unexpected(std::string(kUnconfirmed));
  auto ids = doc->find("ids");
  if (ids == doc->end() || !ids->is_array()) return std::unexpected(std::string(kUnconfirmed));
  std::vector<std::string> out;
  for (const auto& v : *ids) {
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::unexpected(std::string(kUnconfirmed));
    out.push_back(v.get<std::string>());
  }
  // One id is expected per recipient, and a single one for a broadcast: two recipients with one id
  // count as unconfirmed.
  if (out.size() != (to.empty() ? 1 : to.size())) return std::unexpected(std::string(kUnconfirmed));
  return out;
}

// Both runs go through the same runner, so the agent is looked up in the same place and under the
// same session as the post.
Json post_as_bus_agent(const CliRunner& run, const std::string& session, const std::string& address,
                       const std::string& message, const std::string& category, const std::string& thread,
                       const std::string& project_root) {
  auto listed = run({"agent", "list", "--json"});
  if (!listed) return fail(listed.error());
  std::optional<Json> doc;
  // The whole output is parsed first because a bare array is accepted too; the second try looks
  // for an object among other text.
  if (auto whole = json::parse(text::trim(listed->stdout_bytes))) doc = *whole;
  else doc = json_object_in_output(listed->stdout_bytes);
  // With no JSON at all, the output is worded like that of a failed post, including the code for a
  // tool that lacks the command.
  if (!doc) return read_cli_bus_post_output(listed->stdout_bytes, listed->stderr_bytes);
  Json agents = doc->is_array()                                                              ? *doc
                : doc->is_object() && doc->contains("agents") && (*doc)["agents"].is_array() ? (*doc)["agents"]
                                                                                             : Json();
  if (!agents.is_array()) return orchestrator_not_registered_answer();
  std::optional<std::string> agent;
  for (const auto& a : agents) {
    if (!a.is_object()) continue;
    Json app = a.value("app_session_id", Json());
    if (!app.is_string() || app.get<std::string>() != session) continue;
    Json status = a.value("status", Json());
    // An agent is passed over only if its status is a text other than "active", in any case of
    // letters. A missing status does not exclude it.
    if (status.is_string() && !text::iequals_ascii(status.get<std::string>(), "active")) continue;
    // `agent_id` is preferred to `id`. An entry with neither is skipped and the search goes on;
    // the first usable match wins.
    Json id = a.value("agent_id", Json());
    if (!id.is_string()) id = a.value("id", Json());
    if (!id.is_string()) continue;
    agent = id.get<std::string>();
    break;
  }
  // The id comes from the tool's output, so it is checked before it becomes an argument.
  if (!agent || !is_bus_agent_id(*agent)) return orchestrator_not_registered_answer();
  std::vector<std::string> args = host_bus_post_args({address}, message, thread, category, project_root);
  // Counts on the first three entries that host_bus_post_args returns: a change to their number or
  // order must be matched here.
  args.insert(args.begin() + 3, {"--as", *agent});
  auto posted = run(args);
  if (!posted) return fail(posted.error());
  return read_cli_bus_post_output(posted->stdout_bytes, posted->stderr_bytes);
}

// The runner owns copies of both texts, so it may outlive the caller's. The 25 seconds hold for
// each run, so a team post, with two, may wait for about 50.
CliRunner bus_post_cli_runner(std::string folder, std::string session) {
  return [folder = std::move(folder), session = std::move(session)](const std::vector<std::string>& args) {
    return sentence_only(
        run_ondrel_cli(args, folder, std::nullopt, std::chrono::seconds(25), {{"ONDREL_SESSION_ID", session}}));
  };
}

Json team_post_as_orchestrator(HostFileService& host_files, const std::optional<std::string>& host,
                               const std::string& address, const std::string& message, const std::string& category,
                               const std::string& thread, const std::string& project_root, const std::string& session) {
  if (!is_team_address(address)) return fail(kNotVault);
  if (category != "question" && category != "progress") return fail(kNotCategory);
  if (project_root.empty()) return fail(kNoProject);
  if (!is_bus_session_id(session)) return orchestrator_not_registered_answer();
  std::string root = host ? expand_host_home(host_files, *host, project_root) : project_root;
  std::vector<EnvPair> env = {{"ONDREL_SESSION_ID", session}};
  CliRunner local = bus_post_cli_runner(root, session);
  // Gives local and host runs one shape, so post_as_bus_agent need not know where the tool runs.
  // It captures by reference and must not be kept beyond this call.
  CliRunner runner = [&](const std::vector<std::string>& args) -> std::expected<CliOutput, std::string> {
    if (!host) return local(args);
    auto r = TRY(sentence_only(host_ondrel_cli_with_env(host_files, *host, root, args, env)));
    return CliOutput{r.out, r.err, r.ok};
  };
  Json answer = post_as_bus_agent(runner, session, address, message, category, thread, root);
  if (host) answer["machine"] = *host;
  if (answer["ok"] == Json(true) && answer.value("cloud", Json()).is_null()) answer["note"] = kNoteUnknownCloud;
  return answer;
}

// Setting an empty signer removes the current one; signed posts then fail with chat_key_missing.
void set_message_signer(MessageSigner signer) {
  std::lock_guard lk(g_signer_mu);
  g_signer = std::move(signer);
}

Json bus_signed_post(const std::optional<std::string>& host, const std::string& address, const std::string& message,
                     const std::string& category, const std::string& thread, const std::string& project_root) {
  if (!is_team_address(address)) return fail(kNotVault);
  if (category != "question" && category != "progress") return fail(kNotCategory);
  if (project_root.empty()) return fail(kNoProject);
  // Refused before a record is built or the signer is reached, so the text can say that nothing
  // was sent.
  if (host)
    return fail(
        "Team messages are signed on this computer, so a message for a project on another computer cannot be "
        "sent from here yet. Nothing was sent.",
        "signature_required");
  Json record = Json::object();
  record["to"] = Json::array({address});
  record["message"] = message;
  record["category"] = category;
  record["project_root"] = project_root;
  // The thread is named `thread_id` here, not `thread` as in the service's body, and is left out
  // when empty.
  if (!thread.empty()) record["thread_id"] = thread;
  // Copied under the lock and called after it is released, so a slow signer does not hold up
  // set_message_signer, and a signer that calls it does not deadlock.
  MessageSigner signer;
  {
    std::lock_guard lk(g_signer_mu);
    signer = g_signer;
  }
  if (!signer)
    return fail("This computer has no chat key for team messages yet, so nothing was signed or sent.",
                "chat_key_missing");
  return signer(record);
}

}  // namespace ondrel::bus
