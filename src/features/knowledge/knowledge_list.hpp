// A project's knowledge facts for the interface: read from the companion
// daemon's "knowledge.list" route, else from the tool's full export (on a
// host only the export, through the host file service), filtered, counted,
// newest first with contested facts cut last, and kept 60 seconds per
// project and account.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::knowledge {

using Host = std::optional<std::string>;

inline constexpr size_t kMaxFacts = 200;
inline constexpr std::chrono::seconds kKnowledgeLife{60};
inline constexpr std::chrono::seconds kReadLimit{25};
inline constexpr const char* kNothingYet = "No knowledge for this project yet.";

struct FactCounts {
  uint64_t verified = 0;
  uint64_t provisional = 0;
  uint64_t conflicting = 0;

  static constexpr std::string_view record_name = "FactCounts";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("verified", &FactCounts::verified), required("provisional", &FactCounts::provisional),
                      required("conflicting", &FactCounts::conflicting)};
  }
};

// The shown facts (each a fact view, fact_view.hpp) with the counts over all
// of them; `reason` is the nothing-yet sentence when there are none.
// `matched`: how many the query kept before the limit.
struct KnowledgeListed {
  Always<true> ok;
  std::optional<std::string> reason;
  std::optional<std::string> project_root;
  std::vector<Json> facts;
  uint64_t total = 0;
  FactCounts counts;
  std::vector<std::string> vaults;
  uint64_t auto_captured = 0;
  std::optional<uint64_t> matched;

  static constexpr std::string_view record_name = "KnowledgeListed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using K = KnowledgeListed;
    return std::tuple{field("ok", &K::ok),
                      field("reason", &K::reason),
                      field("project_root", &K::project_root),
                      field("facts", &K::facts),
                      field("total", &K::total),
                      field("counts", &K::counts),
                      field("vaults", &K::vaults),
                      field("auto_captured", &K::auto_captured),
                      field("matched", &K::matched, Omit::when_none)};
  }
};
// The tool stores no knowledge for the project.
struct KnowledgeNoneStored {
  Always<true> ok;
  std::string reason = kNothingYet;
  std::vector<Json> facts;
  uint64_t total = 0;
  FactCounts counts;
  std::vector<std::string> vaults;
  std::optional<uint64_t> matched;

  static constexpr std::string_view record_name = "KnowledgeNoneStored";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using K = KnowledgeNoneStored;
    return std::tuple{field("ok", &K::ok),
                      field("reason", &K::reason),
                      field("facts", &K::facts),
                      field("total", &K::total),
                      field("counts", &K::counts),
                      field("vaults", &K::vaults),
                      field("matched", &K::matched, Omit::when_none)};
  }
};
// The read failed: why; no facts.
struct KnowledgeFailed {
  Always<false> ok;
  std::string reason;
  std::vector<Json> facts;
  uint64_t total = 0;
  FactCounts counts;
  std::vector<std::string> vaults;
  std::optional<uint64_t> matched;

  static constexpr std::string_view record_name = "KnowledgeFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using K = KnowledgeFailed;
    return std::tuple{field("ok", &K::ok),
                      field("reason", &K::reason),
                      field("facts", &K::facts),
                      field("total", &K::total),
                      field("counts", &K::counts),
                      field("vaults", &K::vaults),
                      field("matched", &K::matched, Omit::when_none)};
  }
};
// The account changed twice while the tool answered.
struct KnowledgeAccountChanged {
  Always<false> ok;
  Always<false> available;
  std::string code = "account_changed";
  std::vector<Json> facts;
  std::optional<uint64_t> matched;

  static constexpr std::string_view record_name = "KnowledgeAccountChanged";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using K = KnowledgeAccountChanged;
    return std::tuple{field("ok", &K::ok), field("available", &K::available), field("code", &K::code),
                      field("facts", &K::facts), field("matched", &K::matched, Omit::when_none)};
  }
};
// The call itself was refused (a host name that is not one, or a read that
// ended abnormally).
struct KnowledgeRefused {
  Always<false> ok;
  std::string reason;
  std::vector<Json> facts;

  static constexpr std::string_view record_name = "KnowledgeRefused";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &KnowledgeRefused::ok), field("reason", &KnowledgeRefused::reason),
                      field("facts", &KnowledgeRefused::facts)};
  }
};
using KnowledgeAnswer =
    std::variant<KnowledgeListed, KnowledgeNoneStored, KnowledgeFailed, KnowledgeAccountChanged, KnowledgeRefused>;

// The current time in UTC as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_text();

// The first object, from any "{" of the text in order, that `wanted`
// accepts; text around it and other objects are passed over.
std::optional<Json> first_object_where(std::string_view text, const std::function<bool(const Json&)>& wanted);

// The text at "/error/<key>" of an answer, when it is one.
std::optional<std::string> error_member(const Json& doc, const char* key);

// The failed form: the failure's sentence as its reason.
KnowledgeFailed knowledge_failure_answer(const Failure& failure);
// Facts whose "valid_until" is at or before `now` left out: compared as
// instants when both read as times, else as text.
std::vector<Json> drop_expired_facts(const std::vector<Json>& facts, std::string_view now);
// An automatic capture note (auto: names, auto-capture, file-read findings).
bool is_noise_fact(const Json& fact);
KnowledgeListed build_knowledge_answer(std::vector<Json> facts, const Json& project_root, uint64_t auto_captured);
KnowledgeAnswer parse_knowledge_export(bool succeeded, std::string_view stdout_text, std::string_view stderr_text);
// A "knowledge.list" or "error" body of the daemon; none for anything else.
std::optional<KnowledgeAnswer> knowledge_from_daemon_body(std::string_view body);
// Whether every term (lower-cased words) stands in the item's "text",
// "category", "source" and "key" strings, joined with spaces and
// lower-cased; no term matches everything.
bool knowledge_item_matches(const std::vector<std::string>& terms, const Json& item);
KnowledgeAnswer apply_knowledge_query(KnowledgeAnswer answer, const std::optional<std::string>& query, size_t limit);

// The kept answer is read on `now` (empty: the real clock).
KnowledgeAnswer list_knowledge(const std::string& folder, bool force, const SteadyNow& now = {});
KnowledgeAnswer knowledge_answer_for_place(HostFileService& host_files, const Host& host, const std::string& folder,
                                           bool force, const SteadyNow& now = {});

// Registers the account-change purge (once; every read does it too).
void watch_account_for_knowledge();
void clear_knowledge_cache();
size_t knowledge_cache_size();

}  // namespace ondrel::knowledge
