/*
 * Produces an HTTPS Basic Authorization value for a forge remote by putting the question to git
 * credential fill. forge_sign_in drives it: it refuses a plain http base, builds the request text
 * from the remote's host and path, claims that text so that no second child asks the same, then
 * feeds it to git on standard input. The output is split into user name and password and encoded
 * as the header value. The list of claimed texts is the one piece of changing state shared between
 * calls, and a mutex guards it.
 */
#include "features/git/pr_forges/sign_in.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/text.hpp"
#include "features/git/pr_forges/child_input.hpp"
#include "features/git/runners.hpp"

namespace ondrel::git {

namespace {

// git's answer is a few short lines; more than this is not a login.
constexpr std::size_t kSignInAnswerCap = 1u << 20;

// Request texts whose `git credential fill` runs right now: a helper that
// waits on a dialog is never asked the same thing twice.
std::mutex g_in_flight_mu;
std::vector<std::string> g_in_flight;

// Holds one request text in g_in_flight for as long as the object lives. The search and the push
// happen under one lock, so two threads cannot both claim the same text. An object whose claim
// failed must leave the list alone when it goes, or it would drop the entry of the call still
// running; claimed_ keeps the two apart. A copy would erase a second time, so copying is deleted.
class InFlight {
 public:
  explicit InFlight(std::string request) : request_(std::move(request)) {}
  bool claim() {
    std::lock_guard lk(g_in_flight_mu);
    if (std::ranges::find(g_in_flight, request_) != g_in_flight.end()) return false;
    g_in_flight.push_back(request_);
    claimed_ = true;
    return true;
  }
  ~InFlight() {
    if (!claimed_) return;
    std::lock_guard lk(g_in_flight_mu);
    if (auto it = std::ranges::find(g_in_flight, request_); it != g_in_flight.end()) g_in_flight.erase(it);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::string request_;
  bool claimed_ = false;
};

// The context path of a self-hosted Bitbucket: what follows the third "/"
// of its base address, with a "/" after it.
std::string context_of(std::string_view base_url) {
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    at = base_url.find('/', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  return std::string(base_url.substr(at)) + "/";
}

// The two kinds whose base address carries a scheme of its own. The others give nullopt, and
// forge_sign_in then has no scheme to check.
std::optional<std::string> plain_http_base(const ForgeRemote& remote) {
  if (auto* b = std::get_if<BitbucketServer>(&remote)) return b->base_url;
  if (auto* g = std::get_if<Gitea>(&remote)) return g->base_url;
  return std::nullopt;
}

}  // namespace

// Each kind of forge has its own lambda and there is no catch-all, so a kind added to ForgeRemote
// does not compile until its path is spelled out here. Paths carry no leading slash.
CredentialQuery credential_query(const ForgeRemote& remote) {
  return std::visit(Overloaded{
                        [](const BitbucketCloud& r) {
                          return CredentialQuery{std::string(kBitbucketCloudHost), r.workspace + "/" + r.repo + ".git"};
                        },
                        [](const BitbucketServer& r) {
                          return CredentialQuery{r.host,
                                                 context_of(r.base_url) + "scm/" + r.project + "/" + r.repo + ".git"};
                        },
                        [](const AzureDevOps& r) {
                          std::string path = r.project + "/_git/" + r.repo;
                          // On the shared host the organization is the first path segment, as in
                          // org/project/_git/repo; on other hosts the path starts at the project.
                          if (r.host == kAzureDevOpsHost) path = r.organization + "/" + path;
                          return CredentialQuery{r.host, path};
                        },
                        [](const Gitea& r) { return CredentialQuery{r.host, r.owner + "/" + r.repo + ".git"}; },
                    },
                    remote);
}

// The empty line at the end tells git that the attributes are complete. The text doubles as the
// key of InFlight, so two remotes with the same host and path count as one request.
std::string credential_request_text(const ForgeRemote& remote) {
  auto q = credential_query(remote);
  return "protocol=https\nhost=" + q.host + "\npath=" + q.path + "\n\n";
}

std::string forge_sentence_host(const ForgeRemote& remote) {
  if (std::holds_alternative<BitbucketCloud>(remote)) return std::string(kBitbucketCloudHost);
  return credential_query(remote).host;
}

CredentialAnswer read_credential_answer(std::string_view out) {
  CredentialAnswer a;
  // A line ends at a line feed, a carriage return before it dropped; the
  // last line with no line feed after it is kept as written.
  size_t start = 0;
  while (start < out.size()) {
    size_t lf = out.find('\n', start);
    std::string_view line = out.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // "password=a\r\n" yields "a", but "password=a\r" at the very end of the output keeps its
    // carriage return.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Only the nine-byte prefix is cut, so a value may itself hold "=": "password=a=b" yields
    // "a=b".
    if (line.starts_with("username=")) a.username = line.substr(9);
    else if (line.starts_with("password=")) a.password = line.substr(9);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return a;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain = std::string(user) + ":" + std::string(password);
  std::string out = "Basic ";
  // Three bytes become four characters: "a:b" is 0x613A62, split into 24, 19, 41 and 34, which
  // gives "YTpi". A missing second or third byte counts as zero bits and its character becomes
  // "=", so "a:" gives "YTo=". The uint8_t casts matter where char is signed: a byte from 0x80 up
  // would otherwise spread ones over the higher bits.
  for (size_t i = 0; i < plain.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(plain[i]) << 16;
    if (i + 1 < plain.size()) n |= static_cast<uint8_t>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) n |= static_cast<uint8_t>(plain[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < plain.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < plain.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::expected<std::string, Failure> forge_sign_in(const std::string& folder, const ForgeRemote& remote,
                                                  std::chrono::seconds limit) {
  const std::string host = forge_sentence_host(remote);
  // This has to come before git is asked, because the request text says https whatever the base
  // address says, and a login could come back for a remote reached in the clear.
  if (auto base = plain_http_base(remote); base && base->starts_with("http://"))
    return std::unexpected(Failure(ErrorCode::insecure_remote,
                                   host + " is reached over plain http: Ondrel sends a sign-in over HTTPS only. Switch "
                                          "the remote to its https:// address, then try again."));

  std::string request = credential_request_text(remote);
  // Takes its own copy of the text, which is why `request` can be moved into the child's input
  // further down. The claim ends on every return path, a timeout included.
  InFlight in_flight(request);
  if (!in_flight.claim())
    return std::unexpected(
        Failure(ErrorCode::helper_busy,
                "The sign-in helper is still answering an earlier request for " + host + ". Try again in a moment."));

  // Runs in the project folder so that the repository's own credential settings apply. The
  // environment closes the ways to ask a person: git's terminal prompt, Git Credential Manager's
  // dialogs, and the askpass program, for which `false` stands in and fails at once.
  auto cmd = process::Command::argv("git", {"credential", "fill"})
                 .in(folder)
                 .env("GIT_TERMINAL_PROMPT", "0")
                 .env("GCM_INTERACTIVE", "never")
                 .env("GIT_ASKPASS", "false")
                 .unset("SSH_ASKPASS");
  auto run = run_with_input(cmd, std::move(request), limit, kSignInAnswerCap);
  if (std::holds_alternative<ChildTimedOut>(run))
    return std::unexpected(Failure(
        ErrorCode::helper_silent,
        "The sign-in helper did not answer within 15 seconds and was stopped. If it shows a dialog (Keychain, Touch "
        "ID), allow it, then try again."));
  // Timeout and failure must both be ruled out before std::get, which throws when the variant
  // holds something else.
  if (auto* failed = std::get_if<ChildFailed>(&run)) return std::unexpected("git: " + failed->text);
  const auto& done = std::get<ChildFinished>(run);
  // A login read from the start of an answer that went on is no login.
  if (done.out_cut)
    return std::unexpected(Failure("The sign-in helper's answer for " + host +
                                   " was longer than 1 MiB, more than Ondrel reads; no sign-in was sent."));
  auto answer = read_credential_answer(done.out);
  // A password is required but a user name is not: with an empty one, ":password" is what gets
  // encoded.
  if (done.success && !answer.password.empty()) return basic_authorization(answer.username, answer.password);
  return std::unexpected(
      Failure(ErrorCode::needs_login, "No sign-in for " + host +
                                          ": authentication required. Ondrel uses the login git keeps for " + host +
                                          " over HTTPS (your credential helper); store an app password or access token "
                                          "there, then try again."));
}

}  // namespace ondrel::git
