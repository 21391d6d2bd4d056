#include "features/orchestrator/checked_store.hpp"

#include "base/failure.hpp"

namespace ondrel {

namespace fs = std::filesystem;

std::expected<Json, std::string> check_stored_text(const CheckedTextStore& store, std::string_view text) {
  if (text.size() > store.rules.max_bytes) return std::unexpected(std::string(store.too_large));
  auto doc = TRY(json::parse(text));
  TRY(store.outline(doc));
  return doc;
}

std::string load_stored_text(const CheckedTextStore& store, const std::filesystem::path& data_dir) {
  // An empty file is nothing stored yet and stays where it is; one of white
  // space only is checked like any other text, and set aside.
  std::error_code ec;
  const auto path = data_dir / store.file_name;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0 && !ec) return {};
  auto read = read_json_store(path, store.rules, [&](const StoredJson& s) { return store.outline(s.value); });
  if (!read || !read->stored || read->stored->value.is_null()) return {};
  return std::move(read->stored->text);
}

std::expected<void, std::string> save_stored_text(const CheckedTextStore& store, const std::filesystem::path& data_dir,
                                                  std::string_view text) {
  TRY(check_stored_text(store, text));
  auto written = write_json_store(data_dir / store.file_name, text, store.rules);
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

}  // namespace ondrel
