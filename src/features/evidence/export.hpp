// Writing the companion tool's evidence (its audit chain, savings ledger and
// their files) into a new folder the person picked. The tool does the
// writing; this side guards the target, picks the command form the installed
// tool understands and reads its answer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel::evidence {

inline constexpr std::string_view kExportPrefix = "ondrel-evidence-";

// "ondrel-evidence-" and 1 to 40 digits or "-".
bool export_name_ok(std::string_view name);
// The parent and the name joined with one "/".
std::string export_target(const std::string& parent, const std::string& name);
// One {path, bytes, sha256} row per entry of the tool's "files" array (null
// for a missing member); other members are dropped.
Json evidence_file_entries(const Json& files);
// The contract-form ({via, output, files, audit, ledger}) or older-form
// ({via, output, files}) answer, or one sentence. One export at a time in
// the whole process: a second one is refused at once.
std::expected<Json, std::string> export_evidence(const std::string& parent, const std::string& name);

}  // namespace ondrel::evidence
