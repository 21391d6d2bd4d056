/*
 * Reads and replaces whole JSON files under rules given by the caller, and deals with files whose
 * content is damaged. read_json_store opens the file, tests its ownership and size, and lets take
 * judge the text; damage goes through set_aside to set_json_store_aside, unless the rules keep the
 * file where it is. write_json_store maps the same rules onto the shared atomic writer, while
 * write_json_file_atomic carries out its own temporary file, flush and rename.
 */
#include "base/json_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// "<name>.damaged", then "<name>.damaged.1" up to ".9"; the last is reused.
constexpr int kAsideNames = 10;

JsonStoreError system_error(JsonStoreFault fault, int err) { return {fault, err, std::strerror(err)}; }

std::atomic<uint64_t> g_json_temp_counter{0};

JsonStoreError not_own() { return {JsonStoreFault::not_own, 0, "a link, or a file others may use"}; }

// "64 KB", "8 MB" or "1000 bytes".
std::string size_text(size_t bytes) {
  // Units are used only for exact multiples, the larger first: 8388608 gives "8 MB", 1572864 gives
  // "1536 KB" and 1536 gives "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
  return std::to_string(bytes) + " bytes";
}

const char* damage_text(JsonDamage damage) {
  switch (damage) {
    case JsonDamage::too_large: return "over the size limit";
    case JsonDamage::not_utf8: return "not UTF-8 text";
    case JsonDamage::not_json: return "not JSON";
    case JsonDamage::refused: return "refused by the store's check";
  }
  return "";
}

// An inode number is unique only within its device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Moves the damaged file aside unless the name meanwhile holds another file
// (a save that replaced it, or, unless the rules say otherwise, a link to the
// file read): that one is left alone.
std::expected<void, JsonStoreError> set_aside(const fs::path& path, const struct stat& read_from, JsonDamage damage,
                                              const JsonStoreRules& rules) {
  struct stat now{};
  // lstat looks at the name itself, not through a link. A name that cannot be looked up is left at
  // that and counts as success.
  if (::lstat(path.c_str(), &now) != 0) return {};
  if (!same_file(now, read_from)) {
    struct stat target{};
    // When the file was read through a link, the name's own inode is the link's and never matches
    // read_from. Following it with stat shows whether it still leads to the file that was read; if
    // so, the link is what gets moved.
    const bool link_to_it = rules.link_set_aside && S_ISLNK(now.st_mode) && ::stat(path.c_str(), &target) == 0 &&
                            same_file(target, read_from);
    if (!link_to_it) return {};
  }
  return set_json_store_aside(path, damage_text(damage), rules);
}

// What the file holds, or why it is damaged.
std::expected<StoredJson, JsonDamage> take(std::string text, const JsonStoreRules& rules, const JsonStoreCheck& check) {
  if (text.size() > rules.max_bytes) return std::unexpected(JsonDamage::too_large);
  if (!text::is_valid_utf8(text)) return std::unexpected(JsonDamage::not_utf8);
  // Comes before the JSON tests because blank text is not valid JSON. It is returned with a null
  // value and without calling the store's check.
  if (rules.blank_allowed && text::trim(text).empty()) return StoredJson{std::move(text), Json()};
  if (rules.text_only) {
    // Only the syntax is tested here, at any depth, and the value stays null, so the store's check
    // has just the text to go by. The parse below also reports nesting beyond kMaxDepth as
    // not_json.
    if (!json::check(text)) return std::unexpected(JsonDamage::not_json);
    StoredJson stored{std::move(text), Json()};
    if (check && !check(stored)) return std::unexpected(JsonDamage::refused);
    return stored;
  }
  auto value = json::parse(text);
  if (!value) return std::unexpected(JsonDamage::not_json);
  StoredJson stored{std::move(text), std::move(*value)};
  if (check && !check(stored)) return std::unexpected(JsonDamage::refused);
  return stored;
}

}  // namespace

std::expected<void, JsonStoreError> set_json_store_aside(const fs::path& path, std::string_view why,
                                                         const JsonStoreRules& rules) {
  fs::path folder = path.parent_path();
  // A bare file name has no parent path, and open would fail on an empty one.
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(system_error(JsonStoreFault::not_set_aside, errno));
  const std::string name = path.filename().string();
  const std::string first = rules.aside_name ? rules.aside_name(name) : name + ".damaged";
  std::string aside;
  int err = 0;
  const int names = rules.one_aside_quietly ? 1 : kAsideNames;
  for (int k = 0; k < names; ++k) {
    aside = first + (k == 0 ? std::string() : "." + std::to_string(k));
    // Only the last name may replace what is there. With "a.json.damaged" and "a.json.damaged.1"
    // taken, the third round uses ".2"; when all ten are taken, ".9" is overwritten. With a single
    // name, the first round already replaces. Any result other than EEXIST, success included, ends
    // the loop.
    err = place_temp_file(dir.get(), name, aside, /*replace=*/k + 1 == names);
    if (err != EEXIST) break;
  }
  if (err == ENOENT) return {};  // already gone
  if (err) return std::unexpected(system_error(JsonStoreFault::not_set_aside, err));
  if (rules.one_aside_quietly) return {};
  // The reason is a string_view and need not end in a null byte, so its length is passed along.
  log_line("json_store", "%s was moved aside as %s (%.*s)", path.c_str(), (folder / aside).c_str(),
           static_cast<int>(why.size()), why.data());
  return {};
}

std::expected<JsonStoreRead, JsonStoreError> read_json_store(const fs::path& path, const JsonStoreRules& rules,
                                                             const JsonStoreCheck& check) {
  // own_file_only overrules follow_link, so a link is then refused as not_own instead of being
  // followed.
  auto file = open_regular_file(path, rules.follow_link && !rules.own_file_only);
  if (!file) {
    switch (file.error().fault) {
      // A missing file is not an error: the result holds neither a value nor a damage.
      case FileReadFault::missing: return JsonStoreRead{};
      case FileReadFault::link:
        if (rules.own_file_only) return std::unexpected(not_own());
        return std::unexpected(JsonStoreError{JsonStoreFault::not_a_file, 0, "a link, not a file"});
      case FileReadFault::not_a_file:
        return std::unexpected(JsonStoreError{JsonStoreFault::not_a_file, 0, "not a file"});
      default: return std::unexpected(system_error(JsonStoreFault::unreadable, file.error().err));
    }
  }
  // Copied because set_aside later compares it with whatever the name then holds.
  const struct stat st = file->st;
  // The mask picks out every group and other permission: 0600 passes, 0640 leaves 040 and is
  // refused. A second hard link would let the file be reached under another name.
  if (rules.own_file_only && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_nlink != 1))
    return std::unexpected(not_own());

  // Starts out as too large, so a file over the cap is judged without being read.
  std::expected<StoredJson, JsonDamage> taken = std::unexpected(JsonDamage::too_large);
  if (static_cast<uint64_t>(st.st_size) <= rules.max_bytes) {
    // One byte past the cap, so a file that grew after the size check is
    // still seen to be too large.
    const size_t most = rules.max_bytes == SIZE_MAX ? SIZE_MAX : rules.max_bytes + 1;
    auto read = read_up_to(file->fd.get(), most, static_cast<size_t>(st.st_size) + 1);
    if (!read) return std::unexpected(system_error(JsonStoreFault::unreadable, read.error()));
    taken = take(std::move(*read), rules, check);
  }
  file->fd.reset();
  if (taken) return JsonStoreRead{std::move(*taken), std::nullopt};
  if (rules.keep_damaged) return JsonStoreRead{std::nullopt, taken.error()};
  // If the move fails, the caller gets that error instead of the damage, and so is not led to
  // believe that the file was put away.
  TRY(set_aside(path, st, taken.error(), rules));
  return JsonStoreRead{std::nullopt, taken.error()};
}

std::expected<void, JsonStoreError> write_json_store(const fs::path& path, std::string_view text,
                                                     const JsonStoreRules& rules) {
  // Refused before anything is written, so the stored file stays as it was. It is the same cap
  // that take applies, so text saved here is not found too large when read back under the same
  // rules.
  if (text.size() > rules.max_bytes)
    return std::unexpected(
        JsonStoreError{JsonStoreFault::too_large, 0,
                       path.filename().string() + " would be larger than " + size_text(rules.max_bytes) + "."});
  AtomicWriteOptions opts;
  opts.mode = rules.private_data ? 0600 : 0666;
  opts.mode_exact = rules.mode_exact;
  opts.mode_failure_ignored = rules.mode_failure_ignored;
  // file_and_folder turns on both syncs, none turns off both, and any other setting flushes the
  // file alone.
  opts.sync_file = rules.flush != JsonStoreFlush::none;
  opts.sync_folder = rules.flush == JsonStoreFlush::file_and_folder;
  opts.folder_sync_reported = rules.folder_flush_reported;
  opts.temp_kept_when_rename_fails = rules.temp_kept_when_rename_fails;
  opts.temp_kept_when_write_fails = rules.temp_kept_when_write_fails;
  opts.hidden_temp = rules.hidden_temp;
  if (auto written = write_file_atomic_errno(path, text, opts); !written)
    return std::unexpected(system_error(JsonStoreFault::unwritable, written.error()));
  return {};
}

std::expected<void, Failure> write_json_file_atomic(const fs::path& path, const Json& value) {
  const uint64_t n = ++g_json_temp_counter;
  const fs::path folder = path.parent_path();
  // A bare file name is refused here, unlike in set_json_store_aside, which takes the current
  // folder for it.
  if (folder.empty() || path == path.root_path()) return std::unexpected(std::string("no config dir"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  // A hidden name of its own per call beside the target, so writers in this
  // process and in others never share a temporary file.
  std::string name = path.filename().string();
  // The substitute goes only into the temporary name; the target keeps its own.
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) name = "ondrel";
  // For settings.json, process 4321 and the first call this gives ".settings.json.4321.1.tmp".
  // Being in the target's folder keeps the rename within one directory.
  const fs::path temp = folder / ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
  auto failed = [&](Failure f) -> std::expected<void, Failure> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(f));
  };
  auto sys_error = [&](int err) { return failed(system_failure(err, std::strerror(err))); };
  // Created new: anything already at the name (a link too, which is never
  // followed) fails the write.
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return sys_error(errno);
  std::string text;
  try {
    // The library's plain dump throws on invalid UTF-8, where json::dump would replace it, so such
    // a value fails the write instead of being stored altered.
    text = value.dump(2);
  } catch (const std::exception& e) {
    return failed(std::string(e.what()));
  }
  // write may take fewer bytes than offered, so the loop goes on with the rest; an interrupted
  // call is repeated with the same bytes.
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t wrote = ::write(file.get(), rest.data(), rest.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
  // Flushed before the rename, so that the target's name is not given to content that has yet to
  // reach the disk.
  if (::fsync(file.get()) != 0) return sys_error(errno);
  // rename swaps the target in one step: a reader opening the path gets either the old file or the
  // complete new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) return sys_error(errno);
  return {};
}

}  // namespace ondrel
