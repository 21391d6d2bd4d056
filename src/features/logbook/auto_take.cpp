/*
 * Keeps one JSON text on disk and accepts it only as a whole. Validation sits at both ends: a save
 * is checked before the disk is touched, and a load runs the same check on what it read. Saving
 * goes through a temporary file, a sync and a rename, in that order, so the store's name refers to
 * either the old text or the new one. Loading tells apart a store that cannot be read, which is an
 * error and stays in place, and one that reads but fails the check, which is renamed aside and
 * answered as empty.
 */
#include "features/logbook/auto_take.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/one_line.hpp"
#include "base/text.hpp"
#include "features/logbook/logbook.hpp"

namespace fs = std::filesystem;

namespace ondrel::logbook {

namespace {

constexpr const char* kStore = "auto-answer.json";

std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// UTF-8 judged over successive reads: a character that one read split at
// its end is judged with the bytes of the next.
class Utf8Reads {
 public:
  // A failed decode is final only when bytes remain after it; one that reaches the end of the
  // buffer is carried over. For example, a read ending in C3 keeps that byte, and if the next read
  // starts with A9 the two decode together as one character. Once this returns false the object is
  // of no further use.
  bool feed(std::string_view bytes) {
    std::string buf = carry_;
    buf.append(bytes);
    size_t i = 0;
    while (i < buf.size()) {
      const auto step = text::decode_utf8(buf, i);
      if (step.ok) {
        i += step.len;
        continue;
      }
      if (i + step.len < buf.size()) return false;
      break;  // may be completed by the next read
    }
    carry_ = buf.substr(i);
    return true;
  }
  // Ask this only after the last feed: a carry left then means the text stopped inside a
  // character.
  bool ended_whole() const { return carry_.empty(); }

 private:
  std::string carry_;
};

// The limit counts bytes, not characters: 64 two-byte characters pass, 65 make 130 bytes and fail.
// A missing, non-string or empty value fails too.
bool bytes_1_to_128(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty() &&
         it->get_ref<const std::string&>().size() <= 128;
}

// Both bounds are inclusive, and a number written as 5.0 is refused because it is not an integer.
// hi must not be negative, since it is cast to unsigned.
bool int_in(const Json& j, int64_t lo, int64_t hi) {
  if (!j.is_number_integer()) return false;
  // Testing hi first keeps the cast to int64_t in range: a value above the signed maximum has
  // already failed.
  if (j.is_number_unsigned())
    return j.get<uint64_t>() <= static_cast<uint64_t>(hi) && static_cast<int64_t>(j.get<uint64_t>()) >= lo;
  return j.get<int64_t>() >= lo && j.get<int64_t>() <= hi;
}

// The interface reads the store with a JSON reader that takes no byte-order
// mark, while ours skips one; a mark is refused here as the character out
// of place that it is, in our reader's words.
std::string byte_order_mark_error() {
  const nlohmann::detail::position_t first{1, 1, 0};
  return nlohmann::detail::parse_error::create(
             101, first, "syntax error while parsing value - invalid literal; last read: '<U+FEFF>'", nullptr)
      .what();
}

}  // namespace

std::optional<std::string> auto_take_validate(std::string_view text) {
  // Size is tested before parsing, so an oversized text costs no parse.
  if (text.size() > kAutoTakeCap) return "The auto-take store is too large.";
  if (text.starts_with("\xEF\xBB\xBF")) return byte_order_mark_error();
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const Json& v = *parsed;
  auto version = v.is_object() ? v.find("v") : v.end();
  // The range 2 to 2 accepts just the integer 2, not "2" or 2.0. Past this line v is known to be
  // an object.
  if (!v.is_object() || version == v.end() || !int_in(*version, 2, 2)) return "Unknown auto-take version.";
  auto settings = v.find("settings");
  if (settings == v.end() || !settings->is_object()) return "The auto-take store has no settings.";
  if (auto on = settings->find("on"); on == settings->end() || !on->is_boolean())
    return "\"on\" must be true or false.";
  auto minutes = settings->find("minutes");
  if (minutes == settings->end() || !int_in(*minutes, 1, 1440)) return "Minutes must be 1 to 1440.";
  auto taken = v.find("taken");
  if (taken == v.end() || !taken->is_array()) return "The auto-take store has no taken list.";
  if (taken->size() > 50) return "At most 50 taken decisions.";
  for (const auto& d : *taken) {
    // An entry that is no object is judged as an empty one, so a 7 in the list is reported as
    // having no valid id.
    const Json& obj = d.is_object() ? d : Json::object();
    for (const char* key : {"id", "key", "at"})
      if (!bytes_1_to_128(obj, key)) return std::string("A taken decision has no valid ") + key + ".";
    // These fields may be absent, but a null is refused because it is not a string. Their limits
    // count code points, unlike the byte limit of the three fields above.
    for (auto [key, limit] : {std::pair{"name", 200}, {"conv", 128}, {"withdrawn", 64}, {"kept", 64}}) {
      auto it = obj.find(key);
      if (it == obj.end()) continue;
      if (!it->is_string() || code_point_count(it->get_ref<const std::string&>()) > static_cast<size_t>(limit))
        return std::string("\"") + key + "\" is not valid.";
    }
    auto answers = obj.find("answers");
    if (answers == obj.end() || !answers->is_array()) return "A taken decision has no answers.";
    if (answers->size() > 8) return "A taken decision has too many answers.";
    for (const auto& a : *answers)
      for (const char* key : {"question", "answer"}) {
        // An empty string is accepted for either field; only its absence, type or length is a
        // problem.
        auto it = a.is_object() ? a.find(key) : a.end();
        if (!a.is_object() || it == a.end() || !it->is_string() ||
            code_point_count(it->get_ref<const std::string&>()) > 2000)
          return std::string("A taken answer has no valid ") + key + ".";
      }
  }
  return std::nullopt;
}

// An empty result also stands for a file of zero bytes. On an error the store has not been moved.
std::expected<std::string, std::string> auto_take_load(const fs::path& data_dir) {
  const fs::path path = data_dir / kStore;
  const std::string lead = "The auto-take store could not be read: ";
  auto opened = open_regular_file(path);
  if (!opened) {
    switch (opened.error().fault) {
      case FileReadFault::missing: return std::string();
      // ELOOP is the error open gives for a symbolic link under O_NOFOLLOW.
      case FileReadFault::link: return std::unexpected(lead + sys_error(ELOOP));
      case FileReadFault::not_a_file: {
        // Not read: a folder in its place answers what reading one would.
        struct stat st{};
        const bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        return std::unexpected(lead + sys_error(folder ? EISDIR : EINVAL));
      }
      default: return std::unexpected(lead + sys_error(opened.error().err));
    }
  }
  // One byte past the cap is enough to tell a store that is too large.
  auto bytes = read_up_to(opened->fd.get(), kAutoTakeCap + 1);
  if (!bytes) return std::unexpected(lead + sys_error(bytes.error()));
  // The whole text is read as UTF-8 before it is judged, so a store too
  // large for the cap that is not UTF-8 either is reported and stays in
  // place. Past the cap the rest is only checked, a piece at a time.
  Utf8Reads utf8;
  bool is_utf8 = utf8.feed(*bytes);
  // At or below the cap the first read already held the whole file, so the loop is needed only
  // beyond it.
  if (bytes->size() > kAutoTakeCap) {
    std::string piece(64 * 1024, '\0');
    while (is_utf8) {
      const ssize_t n = ::read(opened->fd.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(lead + sys_error(errno));
      if (n == 0) break;
      is_utf8 = utf8.feed(std::string_view(piece).substr(0, static_cast<size_t>(n)));
    }
  }
  if (!is_utf8 || !utf8.ended_whole()) return std::unexpected(lead + "stream did not contain valid UTF-8");
  if (bytes->empty()) return std::string();
  // No problem means the text is good. A UTF-8 store over the cap arrives here as 262145 bytes,
  // fails the size test and is moved aside.
  if (!auto_take_validate(*bytes)) return std::move(*bytes);

  const std::string base = path.string() + ".damaged-" + std::to_string(now_ms());
  std::string aside = base;
  struct stat st{};
  // rename would replace an existing file, so a free name is sought first: "-1" is added, then
  // "-2" and so on. lstat counts a dangling link as taken too.
  for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) aside = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return std::unexpected("The damaged auto-take store could not be moved aside: " + sys_error(errno));
  return std::string();
}

// Running the check first means a text that load would set aside is never written.
std::expected<void, std::string> auto_take_save(const fs::path& data_dir, std::string_view text) {
  if (auto problem = auto_take_validate(text)) return std::unexpected(*problem);
  const fs::path path = data_dir / kStore;
  // The temporary file shares the store's folder because rename cannot cross file systems.
  const fs::path temp = data_dir / (std::string(kStore) + ".tmp");
  (void)::unlink(temp.c_str());
  // O_EXCL fails on an existing name, which is why a leftover from an interrupted save is unlinked
  // first. The mode keeps the file private to its owner.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(sys_error(errno));
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
    // errno is copied before the cleanup calls, which may overwrite it.
    int err = errno;
    fd.reset();
    (void)::unlink(temp.c_str());
    return std::unexpected(sys_error(err));
  }
  // close can still report a write error, so its result is checked. release gives up ownership, so
  // the destructor does not close the descriptor again.
  if (::close(fd.release()) != 0) return std::unexpected(sys_error(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(sys_error(errno));
  // The rename is a change to the folder, so the folder needs its own sync to make it last through
  // a crash. An empty data_dir means the current folder, matching the relative paths above.
  UniqueFd dir(::open(data_dir.empty() ? "." : data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return std::unexpected(sys_error(errno));
  return {};
}

}  // namespace ondrel::logbook
