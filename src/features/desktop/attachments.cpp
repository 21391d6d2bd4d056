#include "features/desktop/attachments.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

Json Attachment::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["source"] = source;
  j["name"] = name;
  j["size"] = size;
  j["image"] = image;
  j["dir"] = dir;
  j["preview"] = preview ? Json(*preview) : Json(nullptr);
  return j;
}

Json FileContent::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["mime"] = mime;
  j["content"] = content;
  j["size"] = size;
  return j;
}

std::string attachment_file_name(std::string_view name) {
  std::string out;
  size_t i = 0, chars = 0;
  while (i < name.size() && chars < 80) {
    char32_t c = text::next_code_point(name, i);
    ++chars;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    out += keep ? static_cast<char>(c) : '-';
  }
  size_t dots = out.find_first_not_of('.');
  out = dots == std::string::npos ? std::string() : out.substr(dots);
  return out.empty() ? "file" : out;
}

namespace {

bool usable_folder(const std::string& p) {
  for (char c : p)
    if (c == '"' || c == '\'' || c == '`') return false;
  return !text::has_space_or_control(p);
}

bool is_image_name(const std::string& n) {
  auto dot = n.rfind('.');
  if (dot == std::string::npos) return false;
  auto ext = text::ascii_lower(n.substr(dot + 1));
  for (const char* e : {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "ico", "tif", "tiff", "avif", "heic"})
    if (ext == e) return true;
  return false;
}

std::string size_mb(size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

}  // namespace

std::expected<Attachment, std::string> save_attachment_body(const AppState& state, const std::string& name,
                                                            const std::string& data) {
  if (sodium_init() < 0) std::abort();
  std::string bytes(data.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), data.data(), data.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected(name + ": the pasted data could not be read.");
  bytes.resize(len);
  if (bytes.size() > kAttachmentMax)
    return std::unexpected(name + " is " + size_mb(bytes.size()) + " MB: files up to 20.0 MB can be attached.");
  if (state.data_dir.empty()) return std::unexpected(std::string("no app data dir"));

  // The pasted file goes to a private folder (0700) of this account, as a
  // private file (0600), never through a link in the folder's place. With a
  // space in the home folder's path, the temporary folder's share has a
  // name of this account's own: a folder another account made there first
  // is refused, not written into.
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  const std::string candidates[] = {
      join_path(state.data_dir.string(), "attachments"),
      join_path(home_dir_or_root(), ".cache/ondrel-cloud/attachments"),
      ec ? std::string() : join_path(temp.string(), "ondrel-cloud-attachments-" + std::to_string(::geteuid())),
  };
  std::string folder;
  for (const auto& c : candidates)
    if (!c.empty() && usable_folder(c)) {
      folder = c;
      break;
    }
  auto failed = [&](const std::string& why) { return std::unexpected(name + ": could not save it (" + why + ")."); };
  if (folder.empty()) return failed("no folder without spaces or quotes in its path");
  auto dir = open_private_folder(folder);
  if (!dir) {
    if (dir.error() == ELOOP || dir.error() == ENOTDIR) return failed(folder + " is a link or not a folder");
    if (dir.error() == EPERM) return failed(folder + " belongs to another account");
    return failed(std::strerror(dir.error()));
  }

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string file = std::to_string(ms) + "-" + attachment_file_name(name);
  std::string path = join_path(folder, file);
  if (auto written = write_file_at(dir->get(), file, bytes, 0600, true); written.code != NofollowCode::done)
    return failed(std::strerror(written.error));

  Attachment a;
  a.path = path;
  a.source = "paste";
  a.name = file;
  a.size = bytes.size();
  a.image = is_image_name(file);
  return a;
}

}  // namespace ondrel
