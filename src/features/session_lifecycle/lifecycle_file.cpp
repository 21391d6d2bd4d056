#include "features/session_lifecycle/lifecycle_file.hpp"

#include "base/failure.hpp"
#include "base/json_store.hpp"

namespace ondrel::lifecycle {

namespace {

namespace fs = std::filesystem;

JsonStoreRules lifecycle_rules() {
  JsonStoreRules rules;
  rules.max_bytes = kLifecycleMaxBytes;
  rules.private_data = true;
  rules.mode_exact = true;
  // A later damaged file replaces the one set aside before.
  rules.one_aside_quietly = true;
  // An empty file reads as no document; a file of blanks is damaged (below).
  rules.blank_allowed = true;
  rules.flush = JsonStoreFlush::file_and_folder;
  rules.folder_flush_reported = true;
  return rules;
}

}  // namespace

std::expected<void, std::string> check_lifecycle_value(const Json& doc) {
  const Json* v = doc.is_object() && doc.contains("v") ? &doc["v"] : nullptr;
  if (!v || !v->is_number_integer() || *v != 1)
    return std::unexpected(std::string("Unknown session lifecycle version."));
  if (!doc.contains("done") || !doc["done"].is_array())
    return std::unexpected(std::string("The session lifecycle file has no done list."));
  for (const char* key : {"snoozed", "back", "rules", "active"})
    if (!doc.contains(key) || !doc[key].is_object())
      return std::unexpected("The session lifecycle file has no " + std::string(key) + ".");
  return {};
}

std::expected<void, std::string> check_lifecycle_text(std::string_view text) {
  if (text.size() > kLifecycleMaxBytes) return std::unexpected(std::string("The session lifecycle file is too large."));
  auto doc = TRY(json::parse(text));
  return check_lifecycle_value(doc);
}

Json lifecycle_file_json(const LifecycleFile& f) { return write_record(f); }

LifecycleFile lifecycle_load(const fs::path& data_dir) {
  const fs::path file = data_dir / kLifecycleFileName;
  const std::string aside = file.string() + ".damaged";
  const JsonStoreRules rules = lifecycle_rules();
  auto read = read_json_store(file, rules, [](const StoredJson& stored) -> std::expected<void, std::string> {
    if (stored.value.is_null()) return {};  // blank: judged below
    return check_lifecycle_value(stored.value);
  });
  if (!read) {
    // Left where it is (unreadable, or a damaged file that could not be
    // moved): the interface starts empty and is told where the file lies.
    if (read.error().fault == JsonStoreFault::not_set_aside) return {"", file.string()};
    return {};
  }
  if (read->damage) return {"", aside};
  if (!read->stored || read->stored->text.empty()) return {};
  if (read->stored->value.is_null()) {
    // Only blanks: not JSON, so set aside like any other damage.
    if (!set_json_store_aside(file, "not JSON", rules)) return {"", file.string()};
    return {"", aside};
  }
  return {std::move(read->stored->text), std::nullopt};
}

std::expected<void, std::string> lifecycle_save(const fs::path& data_dir, std::string_view text) {
  if (auto ok = check_lifecycle_text(text); !ok) return ok;
  auto written = write_json_store(data_dir / kLifecycleFileName, text, lifecycle_rules());
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace ondrel::lifecycle
