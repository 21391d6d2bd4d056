// CI runners on the person's existing cloud computers, listed, added and
// removed through the companion tool's "cloud computer runner" commands.
// The forge's registration token goes to the tool on standard input only,
// and every copy of it in the tool's output reads "[token]".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/forge_work_records.hpp"

namespace ondrel::cloud_runs {

// The form of a new runner: the shared request record.
using AddForm = ondrel::AddForm;

// The form from its object or its array of 2 to 7 values, read as its
// record; the reader's sentence for one that does not read.
std::expected<AddForm, std::string> read_add_form(const Json& value);

Json runner_offer(const std::optional<Json>& capabilities);
Json drop_token_fields(const Json& value);
// The document of `kind` in the tool's output, its token members dropped;
// or the failure answer the output gives.
std::expected<Json, Json> read_runner_answer(std::string_view output, std::string_view kind);
Json runner_ack(std::string output, const std::optional<std::string>& token);
bool is_request_id(std::string_view text);
bool is_cloud_id(std::string_view text);

// The checked words of an add (beginning with "cloud"), or the refusal.
std::expected<std::vector<std::string>, Json> runner_add_words(const AddForm& form,
                                                               const std::optional<std::string>& token);

// A failed tool run as an answer: "not_installed" when the tool is missing,
// else "unknown"; every copy of the token reads "[token]".
Json cli_failure_answer(const Failure& f, std::string_view token = {});

Json runners_list();
Json runner_add(const AddForm& form, const std::optional<std::string>& token);
Json runner_remove(const std::string& id, const std::optional<std::string>& request_id);

}  // namespace ondrel::cloud_runs
