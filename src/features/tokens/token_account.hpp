// The token account: how many model tokens the sessions used and which of
// them count (only sessions whose calls the app saw go through the
// companion proxy attributed to them), by open session, by role and by task
// with the task's merge commit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "features/tokens/ledger.hpp"
#include "records/forge_work_records.hpp"
#include "records/session_requests.hpp"

namespace ondrel {

enum class Attribution { proxy, not_via_proxy, not_attributed, unknown };
const char* attribution_text(Attribution a);
Attribution proxy_attribution(const std::optional<ProxyPart>& part);

struct OpenSession {
  SessionIn session;
  std::optional<Tokens> tokens;
  std::optional<ProxyPart> proxy;
};

// Sessions and their tokens summed.
struct TokenTotals {
  uint64_t sessions = 0;
  Tokens tokens;
  uint64_t total = 0;

  static constexpr std::string_view record_name = "TokenTotals";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using T = TokenTotals;
    return std::tuple{required("sessions", &T::sessions), required("tokens", &T::tokens), required("total", &T::total)};
  }
};

// An open session's tokens; `attribution` is attribution_text's word.
struct SessionTokens {
  std::string key, name, role, attribution;
  Tokens tokens;
  uint64_t total = 0;
  bool transcript = false;

  static constexpr std::string_view record_name = "SessionTokens";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using S = SessionTokens;
    return std::tuple{required("key", &S::key),
                      required("name", &S::name),
                      required("role", &S::role),
                      required("attribution", &S::attribution),
                      required("tokens", &S::tokens),
                      required("total", &S::total),
                      required("transcript", &S::transcript)};
  }
};

struct RoleTokens {
  std::string role;
  uint64_t sessions = 0;
  Tokens tokens;
  uint64_t total = 0;

  static constexpr std::string_view record_name = "RoleTokens";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using R = RoleTokens;
    return std::tuple{required("role", &R::role), required("sessions", &R::sessions), required("tokens", &R::tokens),
                      required("total", &R::total)};
  }
};

// The sessions that do not count, their names and how many for each reason.
struct NotCountedTokens {
  uint64_t sessions = 0;
  Tokens tokens;
  uint64_t total = 0;
  std::vector<std::string> names;
  uint64_t not_via_proxy = 0;
  uint64_t not_attributed = 0;
  uint64_t unknown = 0;

  static constexpr std::string_view record_name = "NotCountedTokens";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using N = NotCountedTokens;
    return std::tuple{required("sessions", &N::sessions),
                      required("tokens", &N::tokens),
                      required("total", &N::total),
                      required("names", &N::names),
                      required("not_via_proxy", &N::not_via_proxy),
                      required("not_attributed", &N::not_attributed),
                      required("unknown", &N::unknown)};
  }
};

// A task's merge with the tokens of the sessions that worked on it.
struct MergeTokens {
  uint64_t task = 0;
  std::optional<std::string> mr, sha;
  std::vector<std::string> sessions;
  TokenTotals counted, not_counted;
  uint64_t closed = 0, missing = 0;
  bool verified = false;

  static constexpr std::string_view record_name = "MergeTokens";
  static constexpr std::size_t array_min = 9;
  static constexpr auto fields() {
    using M = MergeTokens;
    return std::tuple{required("task", &M::task),        required("mr", &M::mr),
                      required("sha", &M::sha),          required("sessions", &M::sessions),
                      required("counted", &M::counted),  required("not_counted", &M::not_counted),
                      required("closed", &M::closed),    required("missing", &M::missing),
                      required("verified", &M::verified)};
  }
};

struct TokenAccount {
  std::vector<SessionTokens> sessions;
  std::vector<RoleTokens> by_role;
  TokenTotals counted;
  NotCountedTokens not_counted;
  std::vector<MergeTokens> merges;

  static constexpr std::string_view record_name = "TokenAccount";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using A = TokenAccount;
    return std::tuple{required("sessions", &A::sessions), required("by_role", &A::by_role),
                      required("counted", &A::counted), required("not_counted", &A::not_counted),
                      required("merges", &A::merges)};
  }
};

// The account from what was read; `sha` as the requests carry it.
TokenAccount token_account_of(const std::vector<OpenSession>& open, const std::vector<Closed>& ledger,
                              const std::vector<MergeReq>& merges);
Json build_token_account(const std::vector<OpenSession>& open, const std::vector<Closed>& ledger,
                         const std::vector<MergeReq>& merges);
Json empty_token_account();

// The command's work: the first 80 sessions read from their transcripts and
// attach plans, the ledger in `data_dir`, and merge commits searched for the
// rows that lack one.
TokenAccount read_token_account(HostFileService& host_files, const std::filesystem::path& data_dir,
                                const std::vector<SessionIn>& list, const std::vector<MergeReq>& merges);
// The same as JSON.
Json token_account_body(HostFileService& host_files, const std::filesystem::path& data_dir,
                        const std::vector<SessionIn>& list, const std::vector<MergeReq>& merges);

}  // namespace ondrel
