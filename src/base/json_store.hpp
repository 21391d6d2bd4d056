// The application's JSON stores: one file each in the data folder, read
// whole within the store's size cap and written whole through a temporary
// name and a rename.
//
// A store is read without blocking and, unless its rules follow one,
// without following a link at its name, and only from a regular file: a
// link, a folder, a pipe or a device there is an error (not_a_file) and the
// store reads as absent, without a byte read from it.
//
// A file the store cannot take (over the cap, not UTF-8, not JSON, or
// refused by the store's own check) is damaged: it is moved aside and reads
// as absent. The next save then starts a new file instead of overwriting
// what the person had. The first aside name is "<name>.damaged"; while it
// is taken the next free one of "<name>.damaged.1" to "<name>.damaged.9" is
// used, so an earlier damaged file is never replaced by a later one. Once
// all ten are taken, only "<name>.damaged.9" is replaced: the folder never
// holds more than ten. A store may name its first aside name itself (the
// same numbering follows it), keep only one aside file, or leave a damaged
// file where it is.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel {

enum class JsonStoreFlush {
  none,             // the data reaches the disk when the system gets to it
  file,             // the file's data is flushed before the rename
  file_and_folder,  // and the folder after it (a failure is only logged)
};

struct JsonStoreRules {
  // A larger file is damaged; a larger text is not written. SIZE_MAX: no
  // cap at all.
  size_t max_bytes = 0;
  // Written with mode 0600, else 0666 (both before the umask).
  bool private_data = true;
  // The written file gets exactly that mode, whatever the umask.
  bool mode_exact = false;
  // A file system that refuses that mode still gets the file, as created.
  bool mode_failure_ignored = false;
  // A file of nothing but white space reads as present with a null value,
  // without the store's check; otherwise it is damaged like any text that
  // is not JSON.
  bool blank_allowed = false;
  // The store keeps only the text: a file is checked to be JSON without a
  // value being built (its value reads as null), so it may nest to any
  // depth.
  bool text_only = false;
  // Read only when it is a file of this account that group and others
  // cannot use and that has no second hard link. Anything else (a link too)
  // is refused as not_own and left where it is.
  bool own_file_only = false;
  // A link at the name is followed: the file it leads to is read when it is
  // a regular file. A damaged one is then left where it is, as the name
  // holds the link, not the file (unless link_set_aside).
  bool follow_link = false;
  // With follow_link: a damaged file read through a link is set aside by
  // moving the link itself to the aside name, so the name no longer leads
  // to it.
  bool link_set_aside = false;
  JsonStoreFlush flush = JsonStoreFlush::file;
  // With file_and_folder: a folder that cannot be flushed fails the save.
  bool folder_flush_reported = false;
  // A failed rename leaves the temporary file with the new text in place.
  bool temp_kept_when_rename_fails = false;
  // A failed write, flush or close leaves the temporary file as far as it
  // was written.
  bool temp_kept_when_write_fails = false;
  // The temporary name is hidden: ".<name>.tmp" instead of "<name>.tmp".
  bool hidden_temp = false;
  // The first aside name made from the file's name, for a store that kept
  // its own before; none for "<name>.damaged".
  std::string (*aside_name)(const std::string& name) = nullptr;
  // A damaged file reads as absent and stays where it is, for a store whose
  // damaged file is only ever replaced by the next save.
  bool keep_damaged = false;
  // A damaged file always goes to the first aside name, replacing an older
  // one there, and no line about it is logged.
  bool one_aside_quietly = false;
};

struct StoredJson {
  std::string text;  // as stored, byte for byte
  Json value;        // null for an allowed blank file
};

// The store's own check of a parsed file; an error sentence marks it damaged.
using JsonStoreCheck = std::function<std::expected<void, std::string>(const StoredJson&)>;

enum class JsonDamage { too_large, not_utf8, not_json, refused };

struct JsonStoreRead {
  std::optional<StoredJson> stored;  // none when missing or damaged
  std::optional<JsonDamage> damage;  // why the file reads as absent
};

enum class JsonStoreFault {
  unreadable,     // the system refused to open or read it (`err`)
  not_a_file,     // a link, a folder or another kind of entry has the name
  not_own,        // an own-file-only store found a link or a shared file
  not_set_aside,  // damaged, but the rename failed (`err`); left in place
  too_large,      // a text over the cap was not written
  unwritable,     // the write or the rename failed (`err`)
};

struct JsonStoreError {
  JsonStoreFault fault = JsonStoreFault::unreadable;
  int err = 0;          // the errno value where the system gave one
  std::string message;  // the system's text, or the helper's own words

  // The message as a failure, with the code of the system's error number.
  Failure failure() const { return system_failure(err, message); }
};

// Reads the store at `path`. A missing file reads as absent; a damaged one
// is set aside first, unless a save has meanwhile put a new file there.
// Errors leave the entry where it is (a save replaces a link, never the
// file it points to).
std::expected<JsonStoreRead, JsonStoreError> read_json_store(const std::filesystem::path& path,
                                                             const JsonStoreRules& rules,
                                                             const JsonStoreCheck& check = {});

// Moves whatever has the name aside under the next aside name of `rules`
// (see above); `why` goes to the log. For a store that keeps even a file it
// cannot read out of the way of a save.
std::expected<void, JsonStoreError> set_json_store_aside(const std::filesystem::path& path, std::string_view why,
                                                         const JsonStoreRules& rules = {});

// The store's value as `reader` makes it from the stored file, or none when
// the file is missing, blank, damaged (set aside) or cannot be read. The
// reader is the store's check: its error sentence marks the file damaged.
template <class Reader>
auto load_json_store(const std::filesystem::path& path, const JsonStoreRules& rules, Reader&& reader)
    -> std::optional<typename std::invoke_result_t<Reader&, const StoredJson&>::value_type> {
  std::optional<typename std::invoke_result_t<Reader&, const StoredJson&>::value_type> value;
  auto read = read_json_store(path, rules, [&](const StoredJson& stored) -> std::expected<void, std::string> {
    auto made = TRY(reader(stored));
    value = std::move(made);
    return {};
  });
  if (!read || !read->stored) return std::nullopt;
  return value;
}

// Writes `text` whole through "<name>.tmp" (".<name>.tmp" with a hidden
// temporary name) and a rename, with the store's mode and flush. A text over the cap is refused ("<name> would be
// larger than 64 KB."), as it would read back as damaged.
std::expected<void, JsonStoreError> write_json_store(const std::filesystem::path& path, std::string_view text,
                                                     const JsonStoreRules& rules);

// Writes the value pretty-printed (two-space indent, no final line feed)
// with mode 0600 through a hidden temporary name of its own per call
// (".<name>.<pid>.<n>.tmp" beside the target, "ondrel" for a name that is
// no text), a flush and a rename; the folder is made first. The temporary
// file is created new: anything already at its name fails the write. No
// size cap. "no config dir" for a path without a folder; otherwise the
// system's or the serialiser's text, with the target as it was and no
// temporary file left.
std::expected<void, Failure> write_json_file_atomic(const std::filesystem::path& path, const Json& value);

}  // namespace ondrel
