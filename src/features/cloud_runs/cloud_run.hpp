// Agent runs on the person's cloud computer, started and followed through
// the companion tool's `run` commands. Every command answers one object:
// the tool's own with "ok" true, or {ok: false, code, error[, details]}.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel::cloud_runs {

// What a run answers whose output went past what is kept of it.
inline constexpr std::string_view kCutAnswer = "Ondrel printed more than an answer can hold.";

Json run_error_answer(const std::string& code, const std::string& message);

// The answer read from one run of the tool: `out` is what it printed, or
// why it could not run (code not_installed when its text tells that the
// tool is missing). An output cut at the run's cap is no answer.
Json read_run_output(std::string_view kind, const std::expected<CliOutput, Failure>& out);

// Gate, run and read, for kind "run.ack", "run.list", "run.status" or
// "run.events".
Json cloud_run_answer(std::string_view kind, const std::vector<std::string>& args, const std::string& folder,
                      const std::optional<std::string>& input, std::chrono::seconds limit);

// The price terms of a "confirmation_required" refusal.
Json confirmation_details(const Json& answer);

// The checks of a start, then the words of its command line (beginning
// with "run"), or the refusal.
std::expected<std::vector<std::string>, Json> start_words(const std::string& cwd, const std::string& task,
                                                          const std::string& agent, const std::string& access,
                                                          const std::optional<std::string>& computer, bool yes);
Json start_cloud_run(const std::string& cwd, const std::string& task, const std::string& agent,
                     const std::string& access, const std::optional<std::string>& computer, bool yes);

// "run_" and 16 lower-case hexadecimal digits.
bool is_run_id(std::string_view text);
// verb "status", "stop" or "fetch".
Json cloud_run_body(const std::string& verb, const std::string& id, std::chrono::seconds limit);
Json cloud_run_list_body();
std::vector<std::string> events_words(const std::string& id, std::optional<uint64_t> since);
Json cloud_run_events_body(const std::string& id, std::optional<uint64_t> since);

}  // namespace ondrel::cloud_runs
