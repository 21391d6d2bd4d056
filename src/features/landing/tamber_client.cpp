/*
 * Talks to the Landing host over HTTP on the loopback address, to tell which land belongs to a
 * task and to ask for a new one. Both entry points take the same path: find the address and token
 * files, get the host's projects by a hello that is cached for a while, fetch the lands list, then
 * match tasks against it. A failure without a sentence means that Landing is absent here; one with
 * a sentence is shown. landing_request reads the address itself, so the base held by the callers
 * serves as the key for the cached hello.
 */
#include "features/landing/tamber_client.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/curl_config.hpp"
#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/proc_sockets.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/landing/landing_source.hpp"
#include "features/landing/landing_status.hpp"

namespace ondrel::landing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAddrSentence = "Landing on this computer names an address Ondrel Code does not use.";
constexpr const char* kTokenSentence = "Landing on this computer has no sign-in for Ondrel Code yet: start it once.";
constexpr const char* kTooLarge = "Landing on this computer gave an answer too large for Ondrel Code to read.";
constexpr const char* kUnreadable = "Landing on this computer gave an answer Ondrel Code cannot read.";
constexpr const char* kSeveral =
    "Landing on this computer serves several teams: Ondrel Code lands only on a personal host.";
constexpr const char* kNotSetUp = "Landing is not set up on this computer.";
// Given to curl as its limit and applied again to the body that came back.
constexpr size_t kAnswerCap = 524288;

struct CachedHello {
  std::string base;
  std::chrono::steady_clock::time_point at;
  std::vector<HostProject> projects;
};
// Guards g_hello, which is keyed by the path of the address file. It is not held during a request,
// so two threads may both ask the host; the later answer stays.
std::mutex g_hello_mu;
std::map<std::string, CachedHello> g_hello;

std::string default_base() { return "http://127.0.0.1:" + std::to_string(kDefaultHostPort); }

bool default_port_is_ours() {
  auto uids = proc_sockets::tcp_listener_uids(kDefaultHostPort);
  // The test for an empty list is needed because all_of is true for one: a port with no known
  // listener is not ours.
  return !uids.empty() && std::all_of(uids.begin(), uids.end(), [](uint32_t u) { return u == ::geteuid(); });
}

// A private regular file (no link, nothing for group or others) of at most
// `cap` bytes, read whole.
std::optional<std::string> read_private(const fs::path& path, size_t cap, int* err = nullptr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  // With the mask 077 a file of mode 0600 passes and one of mode 0640 does not. The size seen here
  // may change before the read, so the read has the same cap.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) || st.st_uid != ::geteuid() || static_cast<uint64_t>(st.st_size) > cap)
    return std::nullopt;
  auto bytes = read_file_bounded(path, cap);
  if (!bytes || !*bytes || !text::is_valid_utf8(**bytes)) return std::nullopt;
  return **bytes;
}

// True for an empty text, so callers check the length first.
bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string no_answer(const std::string& base) {
  std::string port = base.substr(base.rfind(':') + 1);
  return "Landing on this computer does not answer on port " + port + ". Start it with: ondrel-host run --port " + port;
}

std::expected<HostAnswer, std::string> run_landing_curl(const std::string& base, const std::string& path,
                                                        const std::string& token,
                                                        const std::optional<std::string>& body) {
  std::string c;
  // Values that come from outside go through curl_config_quote, since a bare quote or line break
  // would otherwise begin another setting.
  c += "url = " + curl_config_quote(base + path) + "\n";
  // Any protocol but plain http is refused, and "*" for noproxy keeps the request, with its token,
  // away from a proxy set in the environment.
  c += "proto = \"=http\"\nnoproxy = \"*\"\nsilent\nshow-error\nmax-time = 10\n";
  c += "max-filesize = " + std::to_string(kAnswerCap) + "\n";
  c += "header = \"Accept: application/json\"\n";
  c += "header = " + curl_config_quote("Authorization: Bearer " + token) + "\n";
  // Puts the status code on a line of its own after the body, where split_http_code takes it off
  // again. curl writes 000 when no response came, which is the status 0 that landing_request reads
  // as "no answer".
  c += "write-out = \"\\n%{http_code}\"\n";
  if (body) {
    c += "request = \"POST\"\nheader = \"Content-Type: application/json\"\n";
    c += "data-binary = " + curl_config_quote(*body) + "\n";
  }
  auto run = TRY(run_curl_config(std::move(c), kLandingUnreachable));
  const std::string& out = run.out;
  const process::ExitStatus& status = run.status;
  // 63 is curl's exit code for a body over max-filesize. The check on the body below covers an
  // answer whose length curl did not know beforehand.
  if (status.exited && status.code == 63) return std::unexpected(kTooLarge);
  auto [answer, code] = split_http_code(text::utf8_lossy(out));
  if (answer.size() > kAnswerCap) return std::unexpected(kTooLarge);
  return HostAnswer{code, std::move(answer)};
}

// The unsigned kind is taken directly, because a value above the signed 64-bit maximum would not
// survive the signed read. Negative numbers and floats, 3.0 included, give none.
std::optional<uint64_t> nonneg(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::optional<std::string> short_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? std::nullopt : clean_short_text(*it);
}

std::optional<std::string> clean_reason(const Json& o) {
  auto it = o.find("reason");
  if (it == o.end() || !it->is_string()) return std::nullopt;
  std::string spaced;
  const std::string& s = it->get_ref<const std::string&>();
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t cp = text::next_code_point(s, i);
    // A control character becomes a space here, where clip_text would drop it: "a\nb" reads "a b"
    // and not "ab".
    if (text::is_control(cp)) spaced.push_back(' ');
    else spaced.append(s, start, i - start);
  }
  std::string t(text::trim(spaced));
  if (t.empty()) return std::nullopt;
  std::string first = text::first_chars(t, 200);
  // The ellipsis comes on top of the 200 characters and is added only when something was cut off.
  if (first.size() < t.size()) first += "\u2026";
  return first;
}

std::optional<std::string> single_known_project(std::vector<std::string> names, const std::vector<HostProject>& hello) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Two different names give none even if the host knows just one of them: an ambiguous answer is
  // not narrowed down by guessing.
  if (names.size() != 1) return std::nullopt;
  for (const auto& p : hello)
    if (p.name == names[0]) return names[0];
  return std::nullopt;
}

std::vector<std::string> status_projects_for_request(uint64_t number, const std::string& branch) {
  std::vector<std::string> out;
  // The number alone could match requests in several projects, so the branch has to agree too.
  // Without a branch there is nothing to tell them apart.
  if (branch.empty()) return out;
  auto snap = latest_landing_snapshot();
  if (!snap) return out;
  for (const auto& p : snap->projects)
    for (const auto& e : p.queue)
      if (e.number == number && e.branch && *e.branch == branch) {
        if (std::find(out.begin(), out.end(), p.name) == out.end()) out.push_back(p.name);
        break;
      }
  return out;
}

std::string trimmed(const std::optional<std::string>& s) { return std::string(text::trim(s.value_or(""))); }

std::variant<LandsError, LandingAbsent> lands_error_answer(const HostFailure& f) {
  if (!f.sentence) return LandingAbsent{};
  return LandsError{.error = *f.sentence};
}

// A narrower answer as one of the wider answers.
template <class Wide, class Narrow>
Wide widen(Narrow narrow) {
  // Compiles only when each alternative of Narrow can become a Wide, so an alternative missing
  // from the wider answer shows up at build time.
  return std::visit([](auto one) -> Wide { return one; }, std::move(narrow));
}

// The lands list, read through the client; failures as the client gives them.
std::expected<LandList, HostFailure> fetch_lands(const LandingFiles& files) {
  auto answer = TRY(landing_request(files, "/api/v1/lands", std::nullopt));
  auto body = check_landing_answer(answer.status, answer.body);
  if (!body) return std::unexpected(HostFailure{body.error()});
  auto lands = read_lands(*body);
  if (!lands) return std::unexpected(HostFailure{lands.error()});
  return std::move(*lands);
}

}  // namespace

std::optional<std::string> clean_short_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view t = text::trim(v.get_ref<const std::string&>());
  // Refuses where clip_text would cut: a shortened name or id could match the wrong thing. The
  // limit is 128 bytes, measured after trimming.
  if (t.empty() || t.size() > 128 || text::has_control(t)) return std::nullopt;
  return std::string(t);
}

// Gives paths only. Whether the two files exist is found out when they are read.
std::optional<LandingFiles> landing_api_files() {
  auto status = local_status_path();
  if (!status || !status->has_parent_path()) return std::nullopt;
  fs::path dir = status->parent_path() / "api";
  return LandingFiles{dir / "addr", dir / "token"};
}

// Three outcomes: a base address, an empty value when there is no file, and an error when a file
// is there but cannot be used. Callers take the default port only for the empty value, never after
// an error.
std::expected<std::optional<std::string>, std::string> read_landing_address(const fs::path& addr) {
  int err = 0;
  auto text = read_private(addr, 64, &err);
  if (!text) {
    if (err == ENOENT) return std::optional<std::string>{};
    return std::unexpected(kAddrSentence);
  }
  std::string_view t = *text;
  if (!t.starts_with("127.0.0.1:") || !t.ends_with("\n")) return std::unexpected(kAddrSentence);
  std::string_view digits = t.substr(10, t.size() - 11);
  // At most five digits keeps stoul within range, and refusing a leading zero also refuses port 0.
  // 99999 gets past this and fails the range check below.
  if (digits.empty() || digits.size() > 5 || digits[0] == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(kAddrSentence);
  unsigned port = std::stoul(std::string(digits));
  if (port > 65535) return std::unexpected(kAddrSentence);
  return std::optional<std::string>("http://127.0.0.1:" + std::to_string(port));
}

std::expected<HostAnswer, HostFailure> landing_request(const LandingFiles& files, const std::string& path,
                                                       const std::optional<std::string>& body) {
  auto token_text = read_private(files.token, 256);
  std::string token = token_text ? std::string(text::trim(*token_text)) : "";
  // Checked before any connection is made, so a host that never wrote its token gives the sign-in
  // sentence and not a refused request.
  if (token.size() != 64 || !is_hex(token)) return std::unexpected(HostFailure{kTokenSentence});
  auto before = read_landing_address(files.addr);
  if (!before) return std::unexpected(HostFailure{before.error()});
  std::string base = *before ? **before : default_base();
  // Without an address file the host may still listen on its default port.
  // The token goes there only when every socket listening on that port is
  // this account's own, so no other user's program can take it; the host
  // then proves itself by its hello. A port that is not ours to try counts
  // as one that did not answer.
  if (*before || default_port_is_ours()) {
    auto first = run_landing_curl(base, path, token, body);
    if (!first) return std::unexpected(HostFailure{first.error()});
    // Any status but 0 is an answer, errors such as 404 or 500 included; check_landing_answer
    // turns those into sentences.
    if (first->status != 0) return *first;
  }
  // No answer: the host may have come (back) on another port meanwhile.
  auto now = read_landing_address(files.addr);
  // The second try is made even if the address is unchanged, with the same body. So a request can
  // go out twice, but only after a first try that brought no response.
  if (!now) return std::unexpected(HostFailure{now.error()});
  // No address file at either read gives a failure without a sentence, meaning absent. If the file
  // was there before and has gone, the host is reported as not answering on its old port.
  if (!*now) return std::unexpected(*before ? HostFailure{no_answer(base)} : HostFailure{});
  auto second = run_landing_curl(**now, path, token, body);
  if (!second) return std::unexpected(HostFailure{second.error()});
  if (second->status == 0) return std::unexpected(HostFailure{no_answer(**now)});
  return *second;
}

std::expected<std::string, std::string> check_landing_answer(uint16_t status, const std::string& body) {
  if (status == 200 || status == 202) return body;
  std::string code;
  // A body that is no JSON, or has no "error" text, leaves `code` empty, and the status alone
  // picks the sentence.
  if (auto parsed = json::parse(body); parsed && parsed->is_object())
    if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) code = it->get<std::string>();
  switch (status) {
    case 0: return std::unexpected(std::string(kLandingUnreachable));
    case 400:
      if (code == "tenant_required") return std::unexpected(kSeveral);
      [[fallthrough]];
    case 411:
    case 413:
    case 415:
    case 431: return std::unexpected("Landing did not accept the request from Ondrel Code.");
    case 401: return std::unexpected("Landing on this computer did not accept Ondrel Code's sign-in.");
    case 403:
      return std::unexpected(
          "Landing on this computer refused the request: it takes requests from this computer only, without a web "
          "page's origin.");
    case 404:
      if (code == "unknown_land") return std::unexpected("Landing no longer knows this land.");
      if (code == "unknown_project") return std::unexpected("Landing on this computer does not know this project.");
      // A 404 with another code has no sentence of its own and gets the general one at the end.
      // landing_hello handles its 404 before it calls this function.
      break;
    case 405:
      return std::unexpected("Landing on this computer does not take this request: update Ondrel Code or the host.");
    case 408: return std::unexpected("Landing on this computer took too long to read the request: try again.");
    case 429: return std::unexpected("Landing has too many open lands: try again when some finished.");
    case 500:
      return std::unexpected("Landing on this computer failed on this request: try again, or look at the host's log.");
    case 503:
      if (code == "busy") return std::unexpected("Landing on this computer is busy: try again in a moment.");
      return std::unexpected("Landing on this computer has not started its queue yet.");
  }
  return std::unexpected("Landing on this computer could not take the request.");
}

std::expected<std::vector<HostProject>, HostFailure> landing_hello(const LandingFiles& files, const std::string& base,
                                                                   std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lk(g_hello_mu);
    if (auto it = g_hello.find(files.addr.string());
        it != g_hello.end() && it->second.base == base && now - it->second.at < std::chrono::seconds(300))
      return it->second.projects;
  }
  auto answer = TRY(landing_request(files, "/api/v1/hello", std::nullopt));
  // Something answers there but has no hello, so this counts as Landing being absent and not as an
  // error.
  if (answer.status == 404) return std::unexpected(HostFailure{});
  auto body = check_landing_answer(answer.status, answer.body);
  if (!body) return std::unexpected(HostFailure{body.error()});
  auto parsed = json::parse(*body);
  if (!parsed) return std::unexpected(HostFailure{kUnreadable});
  // JSON of another shape is another version of the API, not an unreadable answer.
  auto api = parsed->is_object() ? parsed->find("api") : parsed->end();
  if (!parsed->is_object() || api == parsed->end() || !api->is_string() ||
      api->get<std::string>() != "ondrel-host-api-1")
    return std::unexpected(
        HostFailure{"Landing on this computer speaks another version: update Ondrel Code or the host."});
  auto tenants = parsed->find("tenants");
  if (tenants == parsed->end() || !tenants->is_array()) return std::unexpected(HostFailure{kUnreadable});
  // No tenant at all gets the same sentence as several, since the test is for exactly one.
  if (tenants->size() != 1) return std::unexpected(HostFailure{kSeveral});
  std::vector<HostProject> projects;
  const Json& tenant = (*tenants)[0];
  if (tenant.is_object())
    if (auto list = tenant.find("projects"); list != tenant.end() && list->is_array())
      for (const auto& p : *list) {
        if (!p.is_object()) continue;
        auto name = short_member(p, "name");
        // A project without a usable name is skipped, because lands are matched by name. A missing
        // forge or target branch is kept as none.
        if (!name) continue;
        projects.push_back({*name, short_member(p, "forge"), short_member(p, "target_branch")});
      }
  std::lock_guard lk(g_hello_mu);
  // Reached only after a full, readable hello; failures are not stored, so the next call asks
  // again.
  g_hello[files.addr.string()] = CachedHello{base, now, projects};
  return projects;
}

// Used after a failed hello or lands list, so the next round starts with a fresh hello instead of
// trusting one up to 300 seconds old.
void forget_hello(const LandingFiles& files) {
  std::lock_guard lk(g_hello_mu);
  g_hello.erase(files.addr.string());
}

std::optional<std::string> land_task_key(std::string_view id) {
  std::string_view t = text::trim(id);
  if (t.empty()) return std::nullopt;
  std::string key = "code:" + std::string(t);
  // "code:" takes 5 of the 128 bytes, which leaves 123 for the trimmed id. Characters outside the
  // set are refused and not replaced, since a replacement could give two tasks the same key.
  if (key.size() > 128) return std::nullopt;
  for (char c : key)
    if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return std::nullopt;
  return key;
}

std::optional<Land> read_land(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  // "requested" and "superseded" have no LandState of their own; land_answer shows the first as
  // waiting and the second as not found.
  static const std::set<std::string> kStates = {"requested", "waiting", "checking", "landing",
                                                "landed",    "refused", "reverted", "superseded"};
  Land l;
  auto st = v.find("state");
  if (st == v.end() || !st->is_string() || !kStates.contains(st->get<std::string>())) return std::nullopt;
  l.state = st->get<std::string>();
  auto sha = v.find("head_sha");
  if (sha == v.end() || !sha->is_string()) return std::nullopt;
  // Lower case here and in tamber_land_body, so the comparison of the two hashes there does not
  // depend on how they were written.
  l.head_sha = text::ascii_lower(sha->get<std::string>());
  if ((l.head_sha.size() != 40 && l.head_sha.size() != 64) || !is_hex(l.head_sha)) return std::nullopt;
  auto id = short_member(v, "id");
  auto project = short_member(v, "project");
  // State, head_sha, id, project and number are required; without one of them the whole land is
  // unreadable. The fields after the number are optional and become none when they are bad.
  if (!id || !project) return std::nullopt;
  l.id = *id;
  l.project = *project;
  auto number = nonneg(v, "number");
  if (!number || *number == 0) return std::nullopt;
  l.number = *number;
  l.task = short_member(v, "task");
  l.reason = clean_reason(v);
  l.position = nonneg(v, "position");
  l.held = short_member(v, "held");
  l.since = short_member(v, "since");
  if (auto u = v.find("web_url"); u != v.end() && u->is_string() && is_plain_https_url(u->get<std::string>()))
    l.web_url = u->get<std::string>();
  return l;
}

std::expected<LandList, std::string> read_lands(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::unexpected(kUnreadable);
  auto lands = parsed->find("lands");
  if (lands == parsed->end() || !lands->is_array()) return std::unexpected(kUnreadable);
  LandList out;
  // Keeps the end of a long list: of 600 lands the first 88 are skipped. The order is preserved,
  // and the functions below treat a later land as the newer one.
  size_t skip = lands->size() > 512 ? lands->size() - 512 : 0;
  for (size_t i = skip; i < lands->size(); ++i) {
    const Json& e = (*lands)[i];
    if (auto l = read_land(e)) {
      out.lands.push_back(std::move(*l));
    } else if (e.is_object()) {
      // Kept with whatever could be read, so callers can tell whether the broken entry might
      // concern their task. An entry that is no object says nothing about itself and stays blank.
      out.unreadable.push_back({short_member(e, "task"), short_member(e, "project"), nonneg(e, "number")});
    } else {
      out.unreadable.push_back({});
    }
  }
  return out;
}

// Tries three sources, the most exact first: a land with the same number and link, then the
// project names found in the status, then the path of the link. Each has to point to exactly one
// project of the hello, or the next is tried. None means that it cannot be told.
std::optional<std::string> resolve_land_project(const std::vector<HostProject>& hello, const LandList& lands,
                                                const std::vector<std::string>& status_names, const TaskReq& req) {
  std::string url = trimmed(req.url);
  bool plain = is_plain_https_url(url);
  if (plain) {
    std::vector<std::string> names;
    for (const auto& l : lands.lands)
      if (l.number == req.number && l.web_url == url) names.push_back(l.project);
    if (auto p = single_known_project(names, hello)) return p;
  }
  if (auto p = single_known_project(status_names, hello)) return p;
  if (!plain) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(8);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i)
    if (i == rest.size() || rest[i] == '/') {
      // Empty pieces are dropped, so a doubled or trailing slash changes nothing.
      if (i > start) pieces.emplace_back(rest.substr(start, i - start));
      start = i + 1;
    }
  if (pieces.empty()) return std::nullopt;
  pieces.erase(pieces.begin());  // the host
  std::string repo, forge, number;
  auto dash = std::find(pieces.begin(), pieces.end(), "-");
  if (dash != pieces.end()) {
    size_t at = dash - pieces.begin();
    // For "group/repo/-/merge_requests/12" the dash is at 2 and there are 5 pieces, so the repo is
    // piece 1 and the number piece 4. Deeper groups only move the dash. At least two pieces must
    // come before it, and nothing may follow the number.
    if (at < 2 || pieces.size() != at + 3 || pieces[at + 1] != "merge_requests") return std::nullopt;
    repo = pieces[at - 1];
    forge = "gitlab";
    number = pieces[at + 2];
  } else {
    // The other form is exactly owner, repo, "pull" and number; a longer path, such as one that
    // ends in "/files", is not accepted.
    if (pieces.size() != 4 || pieces[2] != "pull") return std::nullopt;
    repo = pieces[1];
    forge = "github";
    number = pieces[3];
  }
  uint64_t value = 0;
  auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole piece must be digits and equal the request's own number: "12a" fails, and so does a
  // link to another request.
  if (number.empty() || err != std::errc() || end != number.data() + number.size() || value != req.number)
    return std::nullopt;
  std::vector<std::string> names;
  // Names are compared without regard to case, so two projects that differ only in case both
  // match, and the call below then gives none.
  for (const auto& p : hello)
    if (text::iequals_ascii(p.name, repo) && p.forge && text::iequals_ascii(*p.forge, forge)) names.push_back(p.name);
  return single_known_project(names, hello);
}

LandAnswer land_answer(const std::vector<HostProject>& hello, const std::optional<Land>& land) {
  if (!land || land->state == "superseded") return LandNotFound{};
  const HostProject* hp = nullptr;
  for (const auto& p : hello)
    if (p.name == land->project) {
      // May stay null when the cached hello does not list the project; forge and target branch are
      // then empty texts and the land is still shown.
      hp = &p;
      break;
    }
  const std::string& s = land->state;
  // A position means something only while in the queue. A "requested" land is shown as waiting but
  // gets no position, and it does count as in flight.
  bool positioned = s == "waiting" || s == "checking";
  bool in_flight = s != "landed" && s != "refused" && s != "reverted";
  LandFound out;
  out.landing = TaskLanding{land->project,
                            hp && hp->forge ? *hp->forge : "",
                            hp && hp->target_branch ? *hp->target_branch : "",
                            land->number,
                            land_state_from(s).value_or(LandState::waiting),
                            land->reason,
                            land->since,
                            positioned ? land->position : std::nullopt};
  out.land = LandRecord{land->head_sha, land->held, s == "refused", in_flight, land->web_url};
  return out;
}

TaskLandAnswer task_land_answer(const std::vector<HostProject>& hello, const LandList& lands, const TaskReq& req) {
  auto key = land_task_key(req.id);
  if (!key) return LandingAbsent{};
  // An unreadable land of this task stops the search, since the next readable one could be older
  // and show an outdated state.
  for (const auto& u : lands.unreadable)
    if (u.task == key) return LandsError{.error = kUnreadable};
  std::string branch = trimmed(req.branch);
  auto project = resolve_land_project(hello, lands, status_projects_for_request(req.number, branch), req);
  std::string url = trimmed(req.url);
  bool plain = is_plain_https_url(url);
  // Goes from the newest land to the oldest and answers with the first that fits. If that one is
  // superseded the answer is "not found"; older lands are not tried.
  for (auto it = lands.lands.rbegin(); it != lands.lands.rend(); ++it) {
    if (it->task != key || it->number != req.number) continue;
    // An unknown project does not filter, so number and task key alone can find the land. Likewise
    // the link below counts only when both sides have one.
    if (project && it->project != *project) continue;
    if (req.url && plain && it->web_url && *it->web_url != url) continue;
    return widen<TaskLandAnswer>(land_answer(hello, *it));
  }
  return LandNotFound{};
}

TaskLandsAnswer tamber_task_lands_body(const std::vector<TaskReq>& tasks) {
  auto files = landing_api_files();
  if (!files) return LandingAbsent{};
  auto addr = read_landing_address(files->addr);
  if (!addr) return widen<TaskLandsAnswer>(lands_error_answer(HostFailure{addr.error()}));
  std::string base = addr->value_or(default_base());
  auto hello = landing_hello(*files, base, std::chrono::steady_clock::now());
  if (!hello) {
    forget_hello(*files);
    return widen<TaskLandsAnswer>(lands_error_answer(hello.error()));
  }
  auto lands = fetch_lands(*files);
  if (!lands) {
    forget_hello(*files);
    return widen<TaskLandsAnswer>(lands_error_answer(lands.error()));
  }
  TaskLands out;
  // One hello and one lands list serve the whole batch. Tasks past the first 128 get no entry in
  // the answer.
  for (size_t i = 0; i < tasks.size() && i < 128; ++i)
    out.tasks.set(tasks[i].id, task_land_answer(*hello, *lands, tasks[i]));
  return out;
}

std::expected<LandAnswer, std::string> tamber_land_body(const TaskReq& req, const std::string& head_sha_arg) {
  auto files = landing_api_files();
  if (!files) return std::unexpected(kNotSetUp);
  auto addr = TRY(read_landing_address(files->addr));
  std::string base = addr.value_or(default_base());
  auto key = land_task_key(req.id);
  if (!key) return std::unexpected("This task cannot be named to Landing.");
  // A failure without a sentence means absent, and here, where the user asked for something, it is
  // put into words.
  auto sentence = [](const HostFailure& f) { return f.sentence.value_or(kNotSetUp); };
  auto hello = landing_hello(*files, base, std::chrono::steady_clock::now());
  if (!hello) return std::unexpected(sentence(hello.error()));
  std::string sha = text::ascii_lower(text::trim(head_sha_arg));
  auto lands = fetch_lands(*files);
  if (!lands) return std::unexpected(sentence(lands.error()));
  std::string branch = trimmed(req.branch);
  auto project = resolve_land_project(*hello, *lands, status_projects_for_request(req.number, branch), req);
  if (!project)
    return std::unexpected(
        "Landing cannot tell which project this change is in: its request names no project of this computer.");
  for (const auto& u : lands->unreadable)
    if ((!u.project || u.project == project) && (!u.number || *u.number == req.number))
      return std::unexpected(kUnreadable);
  const Land* latest = nullptr;
  for (const auto& l : lands->lands)
    if (l.project == *project && l.number == req.number) latest = &l;
  if (latest) {
    // Applies in any state but superseded, finished ones included. A land that names no task also
    // counts as another task's.
    if (latest->task != key && latest->state != "superseded")
      return std::unexpected("Another task already asked to land this request: Landing follows it there.");
    // Only the same version is refused here: after a refusal a new hash goes through. The same
    // hash still waiting goes through as well, and the host decides.
    if (latest->head_sha == sha) {
      if (latest->state == "landed" || latest->state == "reverted")
        return std::unexpected("This change already landed.");
      if (latest->state == "refused")
        return std::unexpected("Landing refused this change: push a new version to land it again.");
    }
  }
  // Comes after the checks above, so a request that another task holds is reported as such even
  // when this one has no usable hash.
  if ((sha.size() != 40 && sha.size() != 64) || !is_hex(sha) || req.number == 0)
    return std::unexpected("This change has no pushed version to land yet.");
  std::string body = json::dump(Json{{"project", *project}, {"number", req.number}, {"head_sha", sha}, {"task", *key}});
  auto answer = landing_request(*files, "/api/v1/lands", body);
  if (!answer) return std::unexpected(sentence(answer.error()));
  auto checked = TRY(check_landing_answer(answer->status, answer->body));
  auto parsed = json::parse(checked);
  if (!parsed) return std::unexpected(kUnreadable);
  auto land = read_land(*parsed);
  if (!land) return std::unexpected(kUnreadable);
  // The host's reply is read like an entry of the list, so the page gets the same form as from
  // task_land_answer.
  return land_answer(*hello, land);
}

}  // namespace ondrel::landing
