/*
 * Reads and rewrites two small JSON objects whole: one maps a project's text and a secret name to
 * a source record, the other maps a project's hash to a list of names. Writers hold the file's
 * lock from the read to the write back; readers take no lock and treat a malformed entry as
 * absent. A record is checked again when it is read, so a hand-edited file cannot yield a
 * malformed reference or another project's item. The project hash is what ties both files to the
 * item names in the keyring.
 */
#include "features/secret_request/grants.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/failure.hpp"
#include "base/json_store.hpp"
#include "base/text.hpp"

namespace ondrel::secret_request {

namespace fs = std::filesystem;

namespace {

// Both files are read through a link at their name and have no size cap. A
// file that cannot be taken (unreadable, not UTF-8, not JSON) stays where it
// is and counts as empty; the next write replaces it. A write goes through
// "<name>.tmp" with exactly mode 0600, which a failed write may leave behind.
JsonStoreRules store_rules() {
  return {.max_bytes = SIZE_MAX,
          .mode_exact = true,
          .follow_link = true,
          .flush = JsonStoreFlush::file,
          .temp_kept_when_rename_fails = true,
          .temp_kept_when_write_fails = true,
          .keep_damaged = true};
}

// One lock per file: a record, an add and a forget each read, change and
// write the whole file, and two of them at once would lose one change.
std::mutex& file_lock(const fs::path& path) {
  // Guards the table only. Entries are never removed, so the reference handed out stays good after
  // this lock is released, and the caller then locks the file's own mutex.
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(table_mu);
  // Normalising the path makes "a/./b" and "a/b" share one lock.
  auto& slot = locks[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The stored object; anything else, or a file that cannot be read at all,
// is an empty object.
Json read_store(const fs::path& path) {
  auto r = read_json_store(path, store_rules());
  if (!r || !r->stored || !r->stored->value.is_object()) return Json::object();
  return std::move(r->stored->value);
}

// Makes the parent folder first, so the first write works before the data folder exists. Callers
// hold the file's lock, since the object written replaces all that was stored.
std::expected<void, Failure> write_store(const fs::path& path, const Json& value) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  if (auto w = write_json_store(path, json::dump(value, 2), store_rules()); !w)
    return std::unexpected(w.error().failure());
  return {};
}

// Compares plain ranges because isalpha depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Drops entries that are not valid names. The sort must come before unique, which removes only
// neighbouring duplicates: ["B", "A", "B", "1X"] ends as A, B.
std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list)
    if (v.is_string() && is_secret_name(v.get<std::string>())) out.push_back(v.get<std::string>());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// The last return takes whatever the two tests leave, so a new kind of source would be called
// "pasted" until it gets its own test.
std::string_view source_word(const SecretSource& source) {
  if (std::holds_alternative<OpReference>(source)) return "1Password";
  if (std::holds_alternative<KeyringItem>(source)) return "keyring";
  return "pasted";
}

// The empty test must come first, as name[0] is read next. "_A1" passes; "1A" and "A-B" do not. A
// name can hold no ":", so it stays one whole part at the end of a keyring entry name.
bool is_secret_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!is_ascii_letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// Each of the first 6 digest bytes gives two digits, high half first: 0xAB becomes "ab". The
// result is stored in file keys and keyring item names, so another length or digit case would lose
// touch with existing entries.
std::string project_hash(std::string_view project) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(project.data()), project.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string keyring_entry_name(std::string_view project, std::string_view name) {
  return "secret:" + project_hash(project) + ":" + std::string(name);
}

std::expected<std::string, std::string> check_op_reference(std::string_view text) {
  auto bad = [] { return std::unexpected(std::string(kBadOpReference)); };
  std::string_view t = text::trim(text);
  if (t.size() <= 4 || t.size() > 512 || !t.starts_with("op://")) return bad();
  // next_code_point moves i forward itself, so the loop has no step of its own.
  for (size_t i = 0; i < t.size();)
    if (text::is_control(text::next_code_point(t, i))) return bad();
  std::string_view rest = t.substr(5);
  auto a = rest.find('/');
  if (a == std::string_view::npos) return bad();
  auto b = rest.find('/', a + 1);
  if (b == std::string_view::npos) return bad();
  if (a == 0 || b == a + 1 || b + 1 == rest.size()) return bad();
  return std::string(t);
}

std::vector<std::string> kept_items(const fs::path& data_dir, std::string_view project) {
  if (project.empty()) return {};
  Json all = read_store(data_dir / kItemsFile);
  const std::string key = project_hash(project);
  return all.contains(key) ? names_of(all[key]) : std::vector<std::string>{};
}

std::expected<void, Failure> add_kept_item(const fs::path& data_dir, std::string_view project, std::string_view name) {
  const fs::path path = data_dir / kItemsFile;
  std::lock_guard lk(file_lock(path));
  Json all = read_store(path);
  const std::string key = project_hash(project);
  std::vector<std::string> names = all.contains(key) ? names_of(all[key]) : std::vector<std::string>{};
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    names.emplace_back(name);
    std::sort(names.begin(), names.end());
  }
  // The list came through names_of, so this write also clears invalid or repeated entries from the
  // project's stored list.
  all[key] = names;
  return write_store(path, all);
}

// Stores a keyring item by its bare name: "secret:<hash>:TOKEN" is kept as "TOKEN". read_grant
// puts the prefix back from the project it is asked about.
std::optional<Json> kept_source_record(std::string_view project, const SecretSource& source) {
  if (const auto* op = std::get_if<OpReference>(&source)) return Json{{"source", "op"}, {"reference", op->reference}};
  if (const auto* item = std::get_if<KeyringItem>(&source)) {
    const std::string prefix = "secret:" + project_hash(project) + ":";
    if (!item->item.starts_with(prefix)) return std::nullopt;
    return Json{{"source", "keychain"}, {"item", item->item.substr(prefix.size())}};
  }
  return std::nullopt;
}

std::expected<void, Failure> record_grant(const fs::path& data_dir, std::string_view project, std::string_view name,
                                          const SecretSource& source) {
  // Settled before the lock and the read, so a refused source leaves the file untouched.
  auto record = kept_source_record(project, source);
  if (!record) return std::unexpected(std::string(kNotKept));
  const fs::path path = data_dir / kGrantsFile;
  std::lock_guard lk(file_lock(path));
  Json all = read_store(path);
  const std::string key(project);
  // A project entry of the wrong type is replaced by an empty object so that the name can be set
  // in it.
  if (!all.contains(key) || !all[key].is_object()) all[key] = Json::object();
  all[key][std::string(name)] = std::move(*record);
  return write_store(path, all);
}

std::optional<SecretSource> read_grant(const fs::path& data_dir, std::string_view project, std::string_view name) {
  if (project.empty()) return std::nullopt;
  Json all = read_store(data_dir / kGrantsFile);
  const std::string key(project), n(name);
  if (!all.contains(key) || !all[key].is_object() || !all[key].contains(n)) return std::nullopt;
  const Json& rec = all[key][n];
  if (!rec.is_object() || !rec.contains("source") || !rec["source"].is_string()) return std::nullopt;
  const std::string kind = rec["source"].get<std::string>();
  if (kind == "op" && rec.contains("reference") && rec["reference"].is_string()) {
    if (auto ref = check_op_reference(rec["reference"].get<std::string>())) return OpReference{*ref};
    return std::nullopt;
  }
  if (kind == "keychain" && rec.contains("item") && rec["item"].is_string()) {
    const std::string item = rec["item"].get<std::string>();
    // The entry name is rebuilt from this project's hash, so a record can only lead to this
    // project's items.
    if (is_secret_name(item)) return KeyringItem{keyring_entry_name(project, item)};
  }
  return std::nullopt;
}

std::expected<void, Failure> forget_grant(const fs::path& data_dir, std::string_view project, std::string_view name) {
  if (!is_secret_name(name)) return std::unexpected(std::string(kNotSecretName));
  const std::string key(text::trim(project));
  const fs::path path = data_dir / kGrantsFile;
  std::lock_guard lk(file_lock(path));
  Json all = read_store(path);
  // Forgetting is repeatable: an unknown project succeeds without a write, and an unknown name
  // erases nothing.
  if (!all.contains(key) || !all[key].is_object()) return {};
  all[key].erase(std::string(name));
  if (all[key].empty()) all.erase(key);
  return write_store(path, all);
}

}  // namespace ondrel::secret_request
