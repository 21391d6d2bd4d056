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
#include <vector>

#include "base/clock.hpp"
#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel::knowledge {

using Host = std::optional<std::string>;

inline constexpr size_t kMaxFacts = 200;
inline constexpr std::chrono::seconds kKnowledgeLife{60};
inline constexpr std::chrono::seconds kReadLimit{25};
inline constexpr const char* kNothingYet = "No knowledge for this project yet.";

// The current time in UTC as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_text();

// The first object, from any "{" of the text in order, that `wanted`
// accepts; text around it and other objects are passed over.
std::optional<Json> first_object_where(std::string_view text, const std::function<bool(const Json&)>& wanted);

// The text at "/error/<key>" of an answer, when it is one.
std::optional<std::string> error_member(const Json& doc, const char* key);

// The failed form, with the failure's code (when it has one) last.
Json knowledge_failure_answer(const Failure& failure);
// Facts whose "valid_until" is at or before `now` left out: compared as
// instants when both read as times, else as text.
std::vector<Json> drop_expired_facts(const std::vector<Json>& facts, std::string_view now);
// An automatic capture note (auto: names, auto-capture, file-read findings).
bool is_noise_fact(const Json& fact);
Json build_knowledge_answer(std::vector<Json> facts, const Json& project_root, uint64_t auto_captured);
Json parse_knowledge_export(bool succeeded, std::string_view stdout_text, std::string_view stderr_text);
// A "knowledge.list" or "error" body of the daemon; none for anything else.
std::optional<Json> knowledge_from_daemon_body(std::string_view body);
Json apply_knowledge_query(Json answer, const std::optional<std::string>& query, size_t limit);

// The kept answer is read on `now` (empty: the real clock).
Json list_knowledge(const std::string& folder, bool force, const SteadyNow& now = {});
Json knowledge_answer_for_place(const Host& host, const std::string& folder, bool force, const SteadyNow& now = {});

// Registers the account-change purge (once; every read does it too).
void watch_account_for_knowledge();
void clear_knowledge_cache();
size_t knowledge_cache_size();

}  // namespace ondrel::knowledge
