// A store of the interface's own JSON text in the data folder: the core
// checks the text's outline, keeps the text exactly as given, hands it back
// and sets a file that fails the check aside.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "base/json_store.hpp"

namespace ondrel {

// How such a store keeps its file: read through a link at its name; a
// damaged file (or the link that led to it) goes to "<name>.damaged",
// replacing an older one there; a save
// writes "<name>.tmp" with exactly mode 0600 and flushes it before the
// rename, and a save that fails leaves what it wrote of "<name>.tmp" behind.
constexpr JsonStoreRules checked_store_rules(size_t max_bytes) {
  return {.max_bytes = max_bytes,
          .mode_exact = true,
          .follow_link = true,
          .link_set_aside = true,
          .flush = JsonStoreFlush::file,
          .temp_kept_when_rename_fails = true,
          .temp_kept_when_write_fails = true,
          .one_aside_quietly = true};
}

struct CheckedTextStore {
  std::string_view file_name;
  JsonStoreRules rules;  // max_bytes is the store's size limit
  std::string_view too_large;
  // How many levels of arrays and objects the outline check looks into: an
  // array or object deeper than that reaches it empty, as only its kind
  // matters there.
  std::size_t outline_levels;
  std::function<std::expected<void, std::string>(const Json&)> outline;
};

// The document's outline (its first `outline_levels` levels), or the first
// failed check's sentence: the size, the JSON reader's own text, then the
// store's outline. The text may nest to any depth below the outline: it is
// checked without being built.
std::expected<Json, std::string> check_stored_text(const CheckedTextStore& store, std::string_view text);

// The stored text when the file exists, is not empty and passes the check;
// else the empty text. A file that fails it is set aside ("<name>.damaged").
std::string load_stored_text(const CheckedTextStore& store, const std::filesystem::path& data_dir);

// Checks the text and writes it unchanged through "<name>.tmp" and a rename;
// a refused or failed save leaves the stored file as it was.
std::expected<void, std::string> save_stored_text(const CheckedTextStore& store, const std::filesystem::path& data_dir,
                                                  std::string_view text);

}  // namespace ondrel
