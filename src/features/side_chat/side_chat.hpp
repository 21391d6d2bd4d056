// Side conversations: read-only questions about a running Claude Code
// session. Each question is one print-mode run of Claude Code that resumes
// a fork of the session's conversation (the first time) or that fork's own
// copy (later), with read-only tools only, so the session itself is never
// continued. Two small in-memory tables: which conversations each side
// conversation may resume, and the process of each question being answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "records/record.hpp"

namespace ondrel {

struct SideAnswer {
  std::string text;
  std::optional<std::string> session_id;
  bool is_error = false;

  static constexpr std::string_view record_name = "SideAnswer";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("text", &SideAnswer::text), required("session_id", &SideAnswer::session_id),
                      required("is_error", &SideAnswer::is_error)};
  }
};

struct SideError {
  enum class Kind { Refused, Failed, Stopped };
  Kind kind = Kind::Failed;
  std::string message;
};

struct SideAskRequest {
  std::string side_id;
  uint64_t turn = 0;
  std::string cwd;
  std::string resume_sid;
  bool fork = false;
  std::string question;
};

// How a turn runs: where Claude Code is, what it gets on top of this
// process's environment, and the limits. The command uses the defaults.
struct SideTurnSetup {
  std::function<std::optional<std::string>()> find_claude;                      // none: looked up on the login PATH
  std::function<std::vector<std::pair<std::string, std::string>>()> extra_env;  // none: PATH and model access
  std::chrono::milliseconds time_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds poll_every{100};
};

// The setup of the command: claude on the login PATH, which is also the
// child's PATH, and the model-access variables of the data folder's store.
SideTurnSetup default_side_setup(const std::filesystem::path& data_dir);

inline constexpr size_t kMaxSideQuestionBytes = 65536;
inline constexpr size_t kMaxSideRecords = 64;
inline constexpr size_t kMaxSideListItems = 8;

bool is_side_id(std::string_view id);
// The 8-4-4-4-12 form of a Claude Code conversation id, either case.
bool is_conversation_id(std::string_view id);

// The arguments after the program name.
std::vector<std::string> side_turn_args(const std::string& resume_sid, bool fork);

// Claude Code's JSON output read as an answer, or the sentence why not.
std::expected<SideAnswer, std::string> parse_side_answer(std::string_view output);
std::string side_failure_message(std::string_view stderr_text, const process::ExitStatus& status);

// The whole question: checks, start, wait, answer.
std::expected<SideAnswer, SideError> run_side_turn(SideAskRequest request, const SideTurnSetup& setup = {});
// Ends the running turn (any, or the given one); a stop for a turn that has
// not registered yet is kept, so that turn ends the moment it does.
bool stop_side_turn(const std::string& side_id, std::optional<uint64_t> turn);
// Ends every running turn (at exit).
void stop_all_side_turns();

Json side_answer_json(const SideAnswer& a);
Json side_error_json(const SideError& e);

// Adds `value` last, without an earlier equal one, keeping at most 8.
template <class T>
void remember_recent(std::vector<T>& list, const T& value) {
  std::erase(list, value);
  while (list.size() > kMaxSideListItems - 1) list.erase(list.begin());
  list.push_back(value);
}

// For tests: the tables emptied; whether a side conversation has a record.
void reset_side_tables_for_tests();
bool has_side_record_for_tests(const std::string& side_id);

}  // namespace ondrel
