/*
 * Lists, adds and removes CI runners by running the companion tool and turning its output into one
 * JSON answer. Each of the three operations first reads the tool's capabilities and stops with
 * "not_offered" when its verb is absent, then checks the values it was given before they become
 * command words. Output passes through read_runner_answer, which finds the document and drops its
 * token members; add and remove then shape it with runner_ack. Failures come back as ordinary
 * answers with "ok" false, a code and a sentence. No state is kept between calls.
 */
#include "features/cloud_runs/ci_runners.hpp"

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/cloud_runs/cloud_run.hpp"
#include "features/companion/client/companion_run.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/runners.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::cloud_runs {

namespace {

// The ranges are spelled out, so the result does not depend on the locale, and bytes outside ASCII
// fail.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// An empty text passes, so callers that need content test for it themselves.
template <class Pred>
bool all_of(std::string_view s, Pred p) {
  for (char c : s)
    if (!p(c)) return false;
  return true;
}

Json failure(const std::string& code, const std::string& error) {
  return Json{{"ok", false}, {"code", code}, {"error", error}};
}
Json invalid(const std::string& sentence) { return failure("invalid_argument", sentence); }
Json not_offered_answer() { return failure("not_offered", ""); }
std::string mask(std::string text, std::string_view token) {
  if (token.empty()) return text;
  // The step of 7 is the length of "[token]": the search resumes after the replacement, so a token
  // that occurs inside "[token]" itself cannot loop forever. With token "abc", "xabcabc" is
  // replaced at 1, searched again from 8, and becomes "x[token][token]".
  for (size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += 7)
    text.replace(at, token.size(), "[token]");
  return text;
}

}  // namespace

// A tool that is not there, as the failure's text tells.
Json cli_failure_answer(const Failure& f, std::string_view token) {
  std::string text = mask(f.sentence, token);
  // The code is chosen from the unmasked sentence, so a replacement cannot change which failure is
  // recognised.
  return failure(is_cli_missing_error(f.sentence) ? "not_installed" : "unknown", std::move(text));
}

namespace {

// Splits at the first slash. In "a/b/c" the repo part is "b/c", which the character check refuses
// because a slash is not allowed there. Neither part may begin with a dash.
bool github_target(std::string_view t) {
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return false;
  auto owner = t.substr(0, slash), repo = t.substr(slash + 1);
  if (owner.empty() || owner.size() > 39 || !alnum(owner[0])) return false;
  if (!all_of(owner, [](char c) { return alnum(c) || c == '-'; })) return false;
  if (repo.empty() || repo.size() > 100 || repo == "." || repo == "..") return false;
  if (!(alnum(repo[0]) || repo[0] == '.' || repo[0] == '_')) return false;
  return all_of(repo, [](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The rest after "https://" without one trailing "/", or none.
std::optional<std::string> gitlab_rest(std::string_view t) {
  if (t.size() < 8 || !t.starts_with("https://")) return std::nullopt;
  std::string_view rest = t.substr(8);
  if (t.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest;
  // A port is optional, and the host ends at the first colon. "host:8443" gives host "host" and
  // port "8443"; a second colon or a path after the port lands in the port and fails the digit
  // check. Without a port, a path fails the host's character check.
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    auto port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !all_of(port, digit)) return std::nullopt;
  }
  if (host.empty() || host.size() > 253 || !alnum(host[0])) return std::nullopt;
  if (!all_of(host, [](char c) { return alnum(c) || c == '.' || c == '-'; })) return std::nullopt;
  return std::string(rest);
}

// The first character must be a lowercase letter or a digit, so the word placed after "--name"
// cannot look like another option.
bool runner_name(std::string_view n) {
  return !n.empty() && n.size() <= 32 && ((n[0] >= 'a' && n[0] <= 'z') || digit(n[0])) &&
         all_of(n, [](char c) { return (c >= 'a' && c <= 'z') || digit(c) || c == '-'; });
}

// Unlike a runner name, a label may hold capitals, dots and underscores, but it cannot begin with
// a dot or a dash.
bool label(std::string_view l) {
  return !l.empty() && l.size() <= 64 && (alnum(l[0]) || l[0] == '_') &&
         all_of(l, [](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Checks characters only and accepts an empty text; runner_add_words has tested the length before
// it calls this.
bool github_token(std::string_view t) { return all_of(t, alnum); }
// GitLab's runner authentication tokens begin with "glrt-".
bool gitlab_token(std::string_view t) {
  // The prefix alone is five characters long, so at least one more must follow it.
  return t.size() > 5 && t.starts_with("glrt-") &&
         all_of(t.substr(5), [](char c) { return alnum(c) || c == '-' || c == '_'; });
}

// The tool's standard output, a line feed and its standard error, from the
// home folder with 25 seconds at most. An output cut at the run's cap is a
// failed run: what is left of it is no document.
std::expected<std::string, Failure> run_runner_cli(const std::vector<std::string>& args) {
  auto r = TRY(run_ondrel_cli(args, home_dir_or_root(), std::nullopt, std::chrono::seconds(25)));
  if (r.stdout_cut || r.stderr_cut) return std::unexpected(Failure(std::string(kCutAnswer)));
  // The line feed keeps the last line of standard output apart from the first line of standard
  // error, which the line-by-line search in read_runner_answer relies on.
  return r.stdout_bytes + "\n" + r.stderr_bytes;
}

}  // namespace

std::expected<AddForm, std::string> read_add_form(const Json& value) { return json::read_as<AddForm>(value); }

// All three verbs are present in the result, false when the capabilities are missing, so callers
// can read any of them as a bool without testing for it.
Json runner_offer(const std::optional<Json>& capabilities) {
  Json offer = Json::object();
  for (const char* verb : {"list", "add", "remove"})
    offer[verb] = capabilities && cli_verb_via(*capabilities, "cloud.computer.runner", verb).has_value();
  return offer;
}

// Rebuilds the value without these members at every depth, inside arrays too. The names are
// compared exactly: "token" and "registration_token" go, while "tokens" and "token_id" stay.
Json drop_token_fields(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& k = it.key();
      if (k == "token" || k.ends_with("_token")) continue;
      out[k] = drop_token_fields(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(drop_token_fields(v));
    return out;
  }
  return value;
}

// Tries the whole output first, which accepts a document spread over several lines, then each line
// alone, which finds a one-line document among other messages. The first line that parses as an
// object is taken, whatever its kind; later lines are not considered.
std::expected<Json, Json> read_runner_answer(std::string_view output, std::string_view kind) {
  std::optional<Json> doc;
  if (auto whole = json::parse(text::trim(output)); whole && whole->is_object()) doc = *whole;
  if (!doc) {
    size_t start = 0;
    while (!doc && start < output.size()) {
      size_t end = output.find('\n', start);
      auto line = text::trim(
          output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (auto v = json::parse(line); v && v->is_object()) doc = *v;
      // This must come before the step below: npos + 1 wraps to 0 and would start the search over
      // from the top.
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (!doc) return std::unexpected(failure("unknown", "Ondrel answered without a document."));
  Json k = doc->value("kind", Json());
  // An error document is reported whichever kind was asked for. Without a text "code" it becomes
  // "refused", and without a text "message" the sentence is empty.
  if (k == Json("error")) {
    Json e = doc->value("error", Json());
    std::string code = "refused", message;
    if (e.is_object()) {
      if (auto c = e.find("code"); c != e.end() && c->is_string()) code = c->get<std::string>();
      if (auto m = e.find("message"); m != e.end() && m->is_string()) message = m->get<std::string>();
    }
    return std::unexpected(failure(code, message));
  }
  if (k.is_string() && k.get<std::string>() == kind) return drop_token_fields(*doc);
  return std::unexpected(failure("unknown", "Ondrel answered with something else."));
}

// The token is masked in the raw output before parsing, so a copy inside any value is replaced,
// not just one in a token member. Removal has no token and passes none.
Json runner_ack(std::string output, const std::optional<std::string>& token) {
  if (token && !token->empty()) output = mask(std::move(output), *token);
  auto doc = read_runner_answer(output, "cloud.runner.ack");
  if (!doc) return std::move(doc.error());
  // These two members describe the document rather than the runner, so the acknowledgement carries
  // only what is left.
  doc->erase("contract");
  doc->erase("kind");
  return Json{{"ok", true}, {"ack", std::move(*doc)}};
}

// Becomes the word after "--request-id", so it may not begin with a dash. The shortest accepted id
// has 8 characters.
bool is_request_id(std::string_view t) {
  return t.size() >= 8 && t.size() <= 64 && (alnum(t[0]) || t[0] == '_') &&
         all_of(t, [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

// The same characters as a request id but from one character on. Serves for a team's id and for
// the runner given to remove, where it stands as a bare word and a leading dash could read as an
// option.
bool is_cloud_id(std::string_view t) {
  return !t.empty() && t.size() <= 64 && (alnum(t[0]) || t[0] == '_') &&
         all_of(t, [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

Json runners_list() {
  Json offer = runner_offer(read_ondrel_capabilities());
  if (!offer["list"].get<bool>()) return not_offered_answer();
  Json answer;
  auto out = run_runner_cli({"cloud", "computer", "runner", "list", "--json"});
  if (!out) {
    answer = cli_failure_answer(out.error());
  } else {
    auto doc = read_runner_answer(*out, "cloud.runners");
    if (!doc) {
      answer = std::move(doc.error());
    } else {
      Json runners = doc->value("runners", Json());
      // The shape is fixed for the caller: anything but a literal true means not available, and a
      // "runners" that is not an array becomes an empty one.
      answer = Json{{"ok", true},
                    {"available", doc->value("available", Json()) == Json(true)},
                    {"runners", runners.is_array() ? runners : Json::array()}};
    }
  }
  // The offer joins successes and failed runs alike; only the early "not_offered" answer goes
  // without it.
  answer["offer"] = offer;
  return answer;
}

// The first failed check decides the refusal, and the form is checked before the token. The token
// is tested here but never put among the words. A personal GitHub runner for "acme/app" without
// name or labels gives: cloud computer runner add --github acme/app --personal --token-stdin --yes
// --json.
std::expected<std::vector<std::string>, Json> runner_add_words(const AddForm& form,
                                                               const std::optional<std::string>& token) {
  auto refuse = [](const std::string& s) { return std::unexpected(invalid(s)); };
  std::vector<std::string> words{"cloud", "computer", "runner", "add"};
  if (form.forge == "github") {
    if (!github_target(form.target)) return refuse("Enter the GitHub repository as owner/repo.");
    words.insert(words.end(), {"--github", form.target});
  } else if (form.forge == "gitlab") {
    auto rest = gitlab_rest(form.target);
    if (!rest) return refuse("Enter the GitLab address as https://host, without a path.");
    // Rebuilt from the checked rest, so a trailing slash in the form does not reach the tool.
    words.insert(words.end(), {"--gitlab", "https://" + *rest});
  } else {
    return refuse("Choose GitHub or GitLab.");
  }
  if (form.name && !form.name->empty()) {
    if (!runner_name(*form.name)) return refuse("A name is up to 32 lowercase letters, digits and dashes.");
    words.insert(words.end(), {"--name", *form.name});
  }
  if (form.labels.size() > 16) return refuse("A runner takes at most 16 labels.");
  for (const auto& l : form.labels) {
    if (!label(l)) return refuse("A label is up to 64 letters, digits, dots, dashes or underscores.");
    words.insert(words.end(), {"--label", l});
  }
  // An empty team counts as none, so exactly one of a personal computer or a named team must be
  // chosen; both and neither are refused.
  const bool team = form.team && !form.team->empty();
  if (form.personal && team) return refuse("Choose a team computer or a personal one.");
  if (form.personal) {
    words.push_back("--personal");
  } else if (team) {
    if (!is_cloud_id(*form.team)) return refuse("That is not a team's id.");
    words.insert(words.end(), {"--team", *form.team});
  } else {
    return refuse("Choose the computer the runner runs on.");
  }
  // An empty request id is not treated as absent, as an empty name or team is: it is refused for
  // being shorter than 8.
  if (form.request_id) {
    if (!is_request_id(*form.request_id)) return refuse("The request id is not valid.");
    words.insert(words.end(), {"--request-id", *form.request_id});
  }
  words.insert(words.end(), {"--token-stdin", "--yes", "--json"});
  if (!token) return refuse("Paste the runner registration token first.");
  // The length comes before the shape because the GitHub check sets no length of its own.
  if (token->size() < 20 || token->size() > 255) return refuse("The registration token is 20 to 255 characters long.");
  if (!(form.forge == "github" ? github_token(*token) : gitlab_token(*token)))
    return refuse("The registration token does not have the shape of a GitHub or GitLab runner token.");
  return words;
}

Json runner_add(const AddForm& form, const std::optional<std::string>& token) {
  if (!runner_offer(read_ondrel_capabilities())["add"].get<bool>()) return not_offered_answer();
  // Also refuses a missing token, which is why the token can be dereferenced without a test
  // further down.
  auto words = runner_add_words(form, token);
  if (!words) return words.error();
  auto program = locate_ondrel_program();
  if (!program) return cli_failure_answer(Failure(ErrorCode::not_installed, "ondrel was not found on this computer"));
  // The registration runs in the home folder under the login environment,
  // without the tool's update check; the token goes to the tool as one line
  // on its standard input only.
  auto cmd = process::Command::argv(*program, *words);
  if (LoginEnv env = login_shell_env())
    for (const auto& [k, v] : *env) cmd.env(k, v);
  cmd.env("NO_COLOR", "1").env("ONDREL_NO_UPDATE_CHECK", "1").in(home_dir_or_root());
  auto r = run_ondrel_with_input(cmd, *token, std::chrono::seconds(90), "[token]");
  // The token is handed on so that a failure text quoting it is masked as well.
  if (!r) return cli_failure_answer(Failure(std::move(r.error())), *token);
  return runner_ack(std::move(r->output), token);
}

// The id and the optional request id are both checked before the tool runs. No token takes part,
// so nothing is masked in the output.
Json runner_remove(const std::string& id, const std::optional<std::string>& request_id) {
  if (!runner_offer(read_ondrel_capabilities())["remove"].get<bool>()) return not_offered_answer();
  if (!is_cloud_id(id)) return invalid("That is not a runner's name or id.");
  std::vector<std::string> words{"cloud", "computer", "runner", "remove", id};
  if (request_id) {
    if (!is_request_id(*request_id)) return invalid("The request id is not valid.");
    words.insert(words.end(), {"--request-id", *request_id});
  }
  words.insert(words.end(), {"--yes", "--json"});
  auto out = run_runner_cli(words);
  if (!out) return cli_failure_answer(out.error());
  return runner_ack(*out, std::nullopt);
}

}  // namespace ondrel::cloud_runs
