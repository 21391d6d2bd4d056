// Retiring the companion tool's cloud workers that closed sessions leave
// registered: which workers are stale (a closed session's, or idle for a
// day and nobody's), and the machines' worker books and retire commands,
// here and on hosts. Workers that an agent alive on the same machine may
// still use are protected by keep entries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"
#include "records/session_requests.hpp"

namespace ondrel::host_hygiene {

inline constexpr size_t kBookMaxBytes = 262144;

// One live agent: the shared request record.
using Keep = Use;
struct Worker {
  std::string worker_id, host_app, role;
  uint64_t time = 0;
};

// Eight characters of base32 derived from the trimmed session id; none for
// an empty id.
std::optional<std::string> session_agent_tag(std::string_view session_id);
bool is_worker_id(std::string_view id);
std::string role_slug(std::string_view role);
std::string short_role_slug(std::string_view role);
// The eight characters after the last "-s" of a worker's role, when they are
// base32.
std::optional<std::string> role_tag(std::string_view role);
std::vector<Worker> parse_worker_book(std::string_view text);
bool keep_matches(const Keep& keep, const Worker& worker);
bool janitor_worker_candidate(uint64_t now, uint64_t idle_limit, const std::vector<Keep>& keeps,
                              const std::set<std::string>& session_tags, const Worker& worker);

// A closed session's workers in the book, in book order.
std::vector<std::string> select_session_workers(const std::vector<Worker>& book, std::string_view tag,
                                                uint64_t closed_at, const std::vector<Keep>& keeps);

struct Listing {
  std::string book;
  bool can_retire = false;
};
struct RetireAnswer {
  std::optional<std::string> whole_failure;
  std::vector<std::pair<std::string, std::string>> failed;  // (id, reason)
};

// This computer (empty label) or a host alias.
class MachineHandler {
 public:
  explicit MachineHandler(const std::optional<std::string>& machine);
  const std::string& label() const { return label_; }
  // The label as shown: "this machine" for this computer.
  std::string shown() const { return label_.empty() ? "this machine" : label_; }
  std::expected<Listing, std::string> list_workers() const;
  RetireAnswer retire_workers(const std::vector<std::string>& ids) const;

 private:
  std::string label_;
};

// The retire script for a host (pure) and the reading of its answer.
std::string host_retire_script(const std::vector<std::string>& ids);
RetireAnswer read_retire_answer(std::string_view out, const std::vector<std::string>& ids);
// The listing from a host's listing script output.
Listing read_host_listing(std::string_view out);

// The once-per-machine notice that its tool cannot retire workers.
void warn_no_retire(const std::string& label);

// The workers a closed session's retirement took away, how many it could
// not, why it did not try (the listing's failure or "unsupported"), and how
// long it took.
struct RetireResult {
  std::vector<std::string> retired;
  uint64_t failed = 0;
  std::optional<std::string> skipped;
  uint64_t ms = 0;
  static constexpr std::string_view record_name = "RetireResult";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = RetireResult;
    return std::tuple{required("retired", &R::retired), required("failed", &R::failed),
                      required("skipped", &R::skipped), required("ms", &R::ms)};
  }
};

// The body of `hygiene_retire_session`.
RetireResult retire_session_workers(const std::optional<std::string>& machine, const std::string& session,
                                    const std::vector<Keep>& keeps, std::optional<uint64_t> closed_at);

// Text with control characters removed, trimmed and cut to `n` characters.
std::string clean_reason(std::string_view text, size_t n);

// Forgets the learned retire support and the notices shown (tests).
void reset_worker_state_for_tests();

}  // namespace ondrel::host_hygiene
