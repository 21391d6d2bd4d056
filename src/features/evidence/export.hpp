// Writing the companion tool's evidence (its audit chain, savings ledger and
// their files) into a new folder the person picked. The tool does the
// writing; this side guards the target, picks the command form the installed
// tool understands and reads its answer.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::evidence {

inline constexpr std::string_view kExportPrefix = "ondrel-evidence-";

// "ondrel-evidence-" and 1 to 40 digits or "-".
bool export_name_ok(std::string_view name);
// The parent and the name joined with one "/".
std::string export_target(const std::string& parent, const std::string& name);
// One row per entry of the tool's "files" array, its members as the tool
// wrote them (null for a missing member); other members are dropped.
struct ExportFile {
  Json path;
  Json bytes;
  Json sha256;

  static constexpr std::string_view record_name = "ExportFile";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("path", &ExportFile::path), field("bytes", &ExportFile::bytes),
                      field("sha256", &ExportFile::sha256)};
  }
};
std::vector<ExportFile> evidence_file_entries(const Json& files);

// The contract form: the folder written, its files (none when the tool did
// not list them) and the tool's own audit and ledger parts as it gave them.
enum class ByContract { contract };
struct ContractExport {
  ByContract via = ByContract::contract;
  std::string output;
  std::optional<std::vector<ExportFile>> files;
  Json audit;
  Json ledger;

  static constexpr std::string_view record_name = "ContractExport";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("via", &ContractExport::via), field("output", &ContractExport::output),
                      field("files", &ContractExport::files), field("audit", &ContractExport::audit),
                      field("ledger", &ContractExport::ledger)};
  }
};
// The older form names only the folder.
enum class ByOlderTool { older };
struct OlderExport {
  ByOlderTool via = ByOlderTool::older;
  std::string output;
  std::nullptr_t files = nullptr;

  static constexpr std::string_view record_name = "OlderExport";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("via", &OlderExport::via), field("output", &OlderExport::output),
                      field("files", &OlderExport::files)};
  }
};

using ExportAnswer = std::variant<ContractExport, OlderExport>;

// The answer, or one sentence. One export at a time in the whole process:
// a second one is refused at once.
std::expected<ExportAnswer, std::string> export_evidence(const std::string& parent, const std::string& name);

}  // namespace ondrel::evidence

namespace ondrel {
template <>
struct CaseTexts<evidence::ByContract> {
  static constexpr std::array<std::string_view, 1> texts{"contract"};
};
template <>
struct CaseTexts<evidence::ByOlderTool> {
  static constexpr std::array<std::string_view, 1> texts{"3.12"};
};
}  // namespace ondrel
