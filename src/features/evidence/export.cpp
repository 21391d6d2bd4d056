/*
 * Runs the tool's evidence export into a new folder and turns its reply into one of two answer
 * forms. The checks on the parent, the name and the target come before the tool is started. The
 * tool's capabilities then choose between the contract command, whose reply is told apart by its
 * "kind", and the older one, whose reply must hold an "output" text. A reply that cannot be read
 * becomes silent_sentence, since the tool may have written something by then.
 */
#include "features/evidence/export.hpp"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::evidence {

namespace {

// Tried and not waited for; export_evidence holds it until it returns, so through the whole run of
// the tool.
std::mutex g_export_lock;

constexpr auto kExportLimit = std::chrono::seconds(300);

std::string silent_sentence(const std::string& target) {
  return "Ondrel did not answer in time. Look into " + target + " before you export again.";
}

bool is_folder(const std::string& path) {
  // A text holding a NUL names no folder (the system would read a shorter one).
  if (path.find('\0') != std::string::npos) return false;
  // This follows links, so a link to a folder is accepted as the parent, whereas anything_at looks
  // at the link itself.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Something really at the path, a dangling link included: the tool must
// never be handed a target that a planted link would redirect. A path that
// cannot be looked at holds nothing found; the tool's own write then fails.
bool anything_at(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Json member_or_null(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? Json(nullptr) : *it;
}

}  // namespace

// With only digits and "-" after the prefix, the name can hold no "/" or "..", so the target is a
// direct child of the parent. "ondrel-evidence-12-3" passes; the bare prefix does not.
bool export_name_ok(std::string_view name) {
  if (!name.starts_with(kExportPrefix)) return false;
  auto rest = name.substr(kExportPrefix.size());
  if (rest.empty() || rest.size() > 40) return false;
  for (char c : rest)
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string export_target(const std::string& parent, const std::string& name) {
  return parent.ends_with('/') ? parent + name : parent + "/" + name;
}

std::vector<ExportFile> evidence_file_entries(const Json& files) {
  std::vector<ExportFile> rows;
  for (const auto& entry : files) {
    // An entry that is not an object still gets an empty row, so rows and entries stay equal in
    // number and order.
    if (!entry.is_object()) {
      rows.emplace_back();
      continue;
    }
    rows.push_back({member_or_null(entry, "path"), member_or_null(entry, "bytes"), member_or_null(entry, "sha256")});
  }
  return rows;
}

std::expected<ExportAnswer, std::string> export_evidence(const std::string& parent, const std::string& name) {
  std::unique_lock lock(g_export_lock, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(std::string("An export is already running."));
  if (!parent.starts_with('/') || !is_folder(parent))
    return std::unexpected(std::string("Choose a folder that exists."));
  if (!export_name_ok(name)) return std::unexpected(std::string("Bad folder name."));
  const std::string target = export_target(parent, name);
  if (anything_at(target)) return std::unexpected(target + " exists already.");

  auto caps = read_ondrel_capabilities();
  const bool contract = caps && cli_verb_via(*caps, "evidence", "export").has_value();
  if (!contract) {
    auto run = run_ondrel_json({"evidence-export", "--format", "json", "--output", target}, kExportLimit, std::nullopt);
    if (!run || !run->ok || !run->value.is_object() || !run->value.contains("output") ||
        !run->value["output"].is_string())
      return std::unexpected(silent_sentence(target));
    return OlderExport{.output = run->value["output"].get<std::string>()};
  }
  auto run = run_ondrel_json({"evidence-export", "--json", "--output", target}, kExportLimit, std::nullopt);
  if (!run || !run->value.is_object()) return std::unexpected(silent_sentence(target));
  const Json& doc = run->value;
  const Json kind = member_or_null(doc, "kind");
  // The run's "ok" is not consulted in this form: a refusal is a document of kind "error", and its
  // message, when it is text, is what the person sees.
  if (kind == Json("error")) {
    const Json* message = nullptr;
    if (auto e = doc.find("error"); e != doc.end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = &*m;
    return std::unexpected(message ? message->get<std::string>() : std::string("Ondrel refused the export."));
  }
  if (kind != Json("evidence.export")) return std::unexpected(silent_sentence(target));
  const Json output = member_or_null(doc, "output");
  const Json files = member_or_null(doc, "files");
  // A reply without a text "output" falls back to the target that was asked for. A "files" that is
  // not an array leaves the member unset, which differs from an empty list.
  ContractExport out{.output = output.is_string() ? output.get<std::string>() : target};
  if (files.is_array()) out.files = evidence_file_entries(files);
  out.audit = member_or_null(doc, "audit");
  out.ledger = member_or_null(doc, "ledger");
  return out;
}

}  // namespace ondrel::evidence
