/*
 * Builds the JSON blocks of a message: the text first, then one block per path in the given order.
 * An image is embedded as base64 when images are allowed; other paths become links that carry no
 * content. The first path that fails ends the whole call, so the caller gets all blocks or one
 * sentence.
 */
#include "features/chat_files/prompt_blocks.hpp"

#include <sys/stat.h>

#include <cstring>

#include "base/files.hpp"
#include "features/chat_files/entries.hpp"

namespace ondrel {

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9" and a space "%20". A slash is kept, which
// lets a whole path be encoded at once.
void percent_encode_path(std::string& out, std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '/' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

std::string file_url(std::string_view path) {
  auto slashes = [](std::string_view s) {
    std::string r(s);
    for (char& c : r)
      if (c == '\\') c = '/';
    return r;
  };
  if (path.size() >= 8 && path.starts_with("\\\\?\\UNC\\")) {
    std::string rest = slashes(path.substr(8));
    auto slash = rest.find('/');
    std::string server = slash == std::string::npos ? rest : rest.substr(0, slash);
    std::string remainder = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    std::string out = "file://" + server + "/";
    percent_encode_path(out, remainder);
    return out;
  }
  std::string_view p = path;
  if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && static_cast<unsigned char>(p[0]) < 128 &&
      p[1] == ':' && (p[2] == '/' || p[2] == '\\')) {
    std::string out = "file:///" + std::string(p.substr(0, 2));
    percent_encode_path(out, slashes(p.substr(2)));
    return out;
  }
  std::string out = "file://";
  percent_encode_path(out, path);
  return out;
}

std::expected<Json, std::string> describe_chat_attachment(const std::string& text,
                                                          const std::vector<std::string>& paths, bool images_allowed) {
  Json blocks = Json::array();
  Json first = Json::object();
  first["type"] = "text";
  first["text"] = text;
  blocks.push_back(std::move(first));
  for (const auto& path : paths) {
    const std::string name = file_display_name(path);
    const auto type = mime_for_name(name);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(name + ": the file is not there (moved or deleted?).");
    const bool regular = S_ISREG(st.st_mode);
    const auto size = static_cast<uint64_t>(st.st_size);
    if (regular && images_allowed && type) {
      // The size limit applies to embedded images alone, since a link does not load the file.
      if (size > kAttachmentMax)
        return std::unexpected(name + " is " + size_mb(size) + ": files up to 20.0 MB can be attached.");
      auto bytes = read_file(path, kAttachmentMax);
      if (!bytes) return std::unexpected(name + ": " + std::strerror(bytes.error()));
      Json image = Json::object();
      image["type"] = "image";
      image["mimeType"] = *type;
      image["data"] = base64_standard(*bytes);
      image["uri"] = file_url(path);
      blocks.push_back(std::move(image));
      continue;
    }
    Json link = Json::object();
    link["type"] = "resource_link";
    link["uri"] = file_url(path);
    link["name"] = name;
    // Folders also come here as links, and for them no size is given.
    if (regular) link["size"] = size;
    if (type) link["mimeType"] = *type;
    blocks.push_back(std::move(link));
  }
  return blocks;
}

}  // namespace ondrel
