/*
 * Turns a path the person picked, or base64 they pasted, into a ChatFile entry, and keeps the
 * files this needs in an attachments folder. check_attachment does the main work: it tests the
 * file in a fixed order, adds a preview to small images and swaps in a copy when a local image
 * path holds white space or a quote. save_pasted_attachment decodes and stores its data first,
 * then sends the stored path through that same check. Both ways of storing meet in write_stored,
 * which writes relative to a folder descriptor opened beforehand.
 */
#include "features/chat_files/entries.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// Covers Unicode white space beyond ASCII too, such as the no-break space 0xA0, so a path that
// merely looks unbroken is still caught by has_space_or_quote.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count; zero keeps a minus sign out of the file names
  // built from this.
  return ms < 0 ? 0 : ms;
}

// Last choice when no other folder fits. The error_code overload keeps a missing temporary folder
// from throwing, and /tmp stands in for it.
std::string temp_fallback() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return join_path(temp.string(), "ondrel-cloud-attachments");
}

// "<stem>-<n><.ext>" for the n-th try of a taken name.
std::string numbered(const std::string& file, int n) {
  // The first try keeps the plain name. For n = 2, "17-a.png" becomes "17-a-2.png" and "17-notes"
  // becomes "17-notes-2", so the extension that mime_for_name reads stays last.
  if (n == 1) return file;
  auto dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return file + "-" + std::to_string(n);
  return file.substr(0, dot) + "-" + std::to_string(n) + file.substr(dot);
}

}  // namespace

Json ChatFile::to_json() const { return write_record(*this); }

std::string size_mb(uint64_t bytes) {
  // to_chars, not printf: the toolkit sets the locale from the environment,
  // and a size must read 21.0 MB beside its 20.0 MB limit in every one.
  char buf[48];
  // Divides by 1048576, so 1572864 bytes read "1.5 MB". The buffer is ample for the largest
  // uint64_t, about 17.6 million million bytes-units with one decimal, which is why the error code
  // goes unchecked.
  auto end = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / 1048576.0, std::chars_format::fixed, 1);
  return std::string(buf, end.ptr) + " MB";
}

void append_base64(std::string& out, std::string_view bytes) {
  // sodium_init may be called repeatedly; it returns a negative value only when the library cannot
  // be set up, and then nothing here can go on.
  if (sodium_init() < 0) std::abort();
  const size_t at = out.size();
  // This length counts a closing NUL: 3 input bytes give 5, of which 4 are text. The string is
  // grown by all 5 because sodium writes the NUL as well, and is cut back by one afterwards.
  const size_t room = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + room);
  sodium_bin2base64(out.data() + at, room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + room - 1);  // the terminating NUL
}

std::string base64_standard(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

// Finds the last component that names something: "/a/b/./" loses its slash, then "/.", and gives
// "b". For "/" or "..", where no such component remains, the whole path is returned. The result is
// for display, since utf8_lossy may replace bytes; open the file by its original path.
std::string file_display_name(std::string_view path) {
  std::string_view rest = path;
  while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
  // Trailing "." steps name nothing; the component before them counts.
  while (rest.ends_with("/.")) {
    rest.remove_suffix(2);
    while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
  }
  auto slash = rest.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == ".." || last == ".") return process::utf8_lossy(path);
  return process::utf8_lossy(last);
}

std::string lower_extension(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" gives an empty string, while
  // "a.tar.GZ" gives "gz". The slash is cut off first so that a dot in a folder name does not
  // count.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = last.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return {};
  return text::ascii_lower(ext);
}

// Judges by the extension alone; the content is not looked at. The types listed here decide which
// files become images in check_attachment and in the prompt blocks.
std::optional<std::string> mime_for_name(std::string_view name) {
  std::string ext = lower_extension(name);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

std::string data_url(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + base64_standard(bytes);
}

// Walks code points, not bytes, because the wider white space characters take several bytes in
// UTF-8.
bool has_space_or_quote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = text::next_code_point(s, i);
    if (c == '"' || c == '\'' || is_white_space(c)) return true;
  }
  return false;
}

// Applied again when the folder is opened, so an AttachmentsFolder built by hand with a space in
// its path also ends up in the temporary folder.
std::string safe_attachments_dir(const std::string& folder) {
  return has_space_or_quote(folder) ? temp_fallback() : folder;
}

// Reduces a name to ASCII letters, digits, '-', '.' and '_', one output character per code point
// and at most 80. "My ñ.png" becomes "My--.png". Leading dots go, so the result is neither hidden
// nor "..", and an empty result becomes "file".
std::string safe_file_name(std::string_view name) {
  std::string out;
  size_t i = 0, chars = 0;
  while (i < name.size() && chars < 80) {
    char32_t c = text::next_code_point(name, i);
    ++chars;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    out += keep ? static_cast<char>(c) : '-';
  }
  size_t first = out.find_first_not_of('.');
  out = first == std::string::npos ? std::string() : out.substr(first);
  return out.empty() ? "file" : out;
}

std::expected<AttachmentsFolder, std::string> cloud_attachments_dir(const fs::path& workspace_path) {
  fs::path data = workspace_path.parent_path();
  if (data.empty()) return std::unexpected(std::string("no app data dir"));
  // The candidates are tested as text only; nothing is created or opened until a file is stored.
  if (std::string c = join_path(data.string(), "attachments"); !has_space_or_quote(c)) return AttachmentsFolder{c};
  if (const char* home = std::getenv("HOME"); home && *home)
    if (std::string c = join_path(home, ".cache/ondrel-cloud/attachments"); !has_space_or_quote(c))
      return AttachmentsFolder{c};
  return AttachmentsFolder{temp_fallback()};
}

namespace {

struct OpenFolder {
  UniqueFd fd;
  std::string path;
};

// The safe attachments folder, made with its parents when missing.
std::expected<OpenFolder, int> open_attachments_dir(const AttachmentsFolder& folder) {
  // Compared with temp_fallback() by its text, so the private way of opening is taken both when
  // the folder was chosen as the fallback earlier and when it is replaced by it here.
  std::string dir_path = safe_attachments_dir(folder.path);
  if (dir_path == temp_fallback()) {
    // Every account shares the temporary folder: only a folder of this
    // account's own is used there, made private, and a link planted at the
    // name is never followed.
    auto dir = open_private_folder(dir_path);
    if (!dir) return std::unexpected(dir.error());
    return OpenFolder{std::move(*dir), std::move(dir_path)};
  }
  std::error_code ec;
  fs::create_directories(dir_path, ec);
  if (ec) return std::unexpected(ec.value());
  // Holding the directory open ties the later write to this very folder, even if its path is
  // renamed in between. O_DIRECTORY makes the open fail when the path is something else.
  UniqueFd fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return OpenFolder{std::move(fd), std::move(dir_path)};
}

// Writes "<ms>-<safe name>" in the open folder; a taken name gets "-2", "-3".
std::expected<std::string, Failure> write_stored(const OpenFolder& dir, std::string_view name, std::string_view bytes) {
  const std::string base = std::to_string(now_ms()) + "-" + safe_file_name(name);
  // The base name is fixed before the loop, so each try differs by its number alone. Tries run
  // from 1 to 999; after that the caller gets EEXIST.
  for (int n = 1; n < 1000; ++n) {
    const std::string file = numbered(base, n);
    auto written = write_file_at(dir.fd.get(), file, bytes, 0600, false);
    if (written.code == NofollowCode::done) return join_path(dir.path, file);
    // A taken name can be reported in either of two ways, and both lead to the next number. Other
    // errors end the loop, as a new name would not cure them.
    if (written.code == NofollowCode::exists || (written.code == NofollowCode::failed && written.error == EEXIST))
      continue;
    // A failure that carries no system code is reported as EIO, so the caller still gets a nonzero
    // code and a sentence.
    const int err = written.error ? written.error : EIO;
    return std::unexpected(system_failure(err, std::strerror(err)));
  }
  return std::unexpected(system_failure(EEXIST, std::strerror(EEXIST)));
}

}  // namespace

std::expected<std::string, Failure> store_in_attachments(const AttachmentsFolder& folder, std::string_view name,
                                                         std::string_view bytes, bool* no_folder) {
  // Cleared first, so a true value afterwards means this call could not open the folder, not that
  // the write failed.
  if (no_folder) *no_folder = false;
  auto dir = open_attachments_dir(folder);
  if (!dir) {
    if (no_folder) *no_folder = true;
    return std::unexpected(system_failure(dir.error(), std::strerror(dir.error())));
  }
  return write_stored(*dir, name, bytes);
}

// Opens the folder before reading the file, so an unusable folder is reported without loading up
// to 20 MiB. Each failure is reworded with the file's name around the system's sentence.
std::expected<std::string, Failure> copy_for_session(const std::string& path, const std::string& name,
                                                     const AttachmentsFolder& folder) {
  auto failed = [&](const Failure& why) {
    return std::unexpected(why.reworded(name + ": could not copy it for the session (" + why.sentence + ")."));
  };
  auto dir = open_attachments_dir(folder);
  if (!dir) return failed(system_failure(dir.error(), std::strerror(dir.error())));
  auto bytes = read_file(path, kAttachmentMax);
  if (!bytes) return failed(system_failure(bytes.error(), std::strerror(bytes.error())));
  auto stored = write_stored(*dir, name, *bytes);
  if (!stored) return failed(stored.error());
  return *stored;
}

// The order of tests decides which sentence the person sees: existence, then kind, then size, then
// image format. The costly steps, reading a preview and copying, come last.
std::expected<ChatFile, Failure> check_attachment(const std::string& path, bool remote,
                                                  const AttachmentsFolder& folder) {
  const std::string name = file_display_name(path);
  struct stat st{};
  // A NUL ends the path for the system, which would name another file.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
    return std::unexpected(name + ": the file is not there (moved or deleted?).");
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kAttachmentMax)
      return std::unexpected(name + " is " + size_mb(size) + ": files up to 20.0 MB can be attached.");
    const std::string ext = lower_extension(name);
    for (const char* refused : {"heic", "heif", "tiff", "avif", "tif", "bmp"})
      if (ext == refused)
        return std::unexpected(name + ": the agent cannot read ." + ext +
                               " images. Export it as PNG or JPEG and attach that.");
    ChatFile f{path, path, name, size, false, false, std::nullopt};
    auto type = mime_for_name(name);
    if (type) {
      f.image = true;
      // A missing preview is not an error: an image over 4 MiB, or one whose read fails, is still
      // returned as an image with no preview.
      if (size <= kPreviewMax)
        if (auto bytes = read_file(path, kPreviewMax)) f.preview = data_url(*type, *bytes);
    }
    // Only path changes to the copy; source keeps the file the person chose, and size and name
    // still describe it.
    if (!remote && f.image && has_space_or_quote(path)) {
      auto copy = TRY(copy_for_session(path, name, folder));
      f.path = copy;
    }
    return f;
  }
  if (S_ISDIR(st.st_mode)) {
    if (remote)
      return std::unexpected(name +
                             " is a folder: a session on a host gets files only. Attach the files in it, or zip it.");
    return ChatFile{path, path, name, 0, false, true, std::nullopt};
  }
  return std::unexpected(name + " is not a regular file.");
}

std::expected<ChatFile, Failure> save_pasted_attachment(const AttachmentsFolder& folder, const std::string& name,
                                                        const std::string& data) {
  if (sodium_init() < 0) std::abort();
  // Sized to hold any decoding with room to spare: 8 characters give 9 bytes of room for at most 6
  // decoded. The real length arrives in len.
  std::string bytes(data.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Padded base64 comes in groups of four. The end pointer must reach the end of the input, so
  // text after a valid beginning is refused instead of being dropped.
  if (data.size() % 4 != 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), data.data(), data.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != data.data() + data.size())
    return std::unexpected(name + ": the pasted data could not be read.");
  bytes.resize(len);
  if (bytes.size() > kAttachmentMax)
    return std::unexpected(name + " is " + size_mb(bytes.size()) + ": files up to 20.0 MB can be attached.");
  bool no_folder = false;
  auto stored = store_in_attachments(folder, name, bytes, &no_folder);
  // No folder to keep it in: the system's text alone.
  if (!stored && no_folder) return std::unexpected(stored.error());
  if (!stored)
    return std::unexpected(stored.error().reworded(name + ": could not save it (" + stored.error().sentence + ")."));
  // Frees the decoded data before check_attachment reads the stored file again for its preview, so
  // both are not held at once.
  bytes.clear();
  bytes.shrink_to_fit();
  auto f = check_attachment(*stored, false, folder);
  if (!f) return f;
  // A paste has no original file, so source names the stored one, even if the check put another
  // path in path.
  f->source = *stored;
  return f;
}

}  // namespace ondrel
