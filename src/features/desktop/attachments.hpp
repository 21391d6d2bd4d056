// Files pasted or dropped into a conversation or the team chat, and the
// record in which file-reading commands answer a file's content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

class Dispatcher;
struct AppState;

inline constexpr uint64_t kAttachmentMax = 20971520;  // 20 MiB

struct Attachment {
  std::string path;
  std::string source;
  std::string name;
  uint64_t size = 0;
  bool image = false;
  bool dir = false;
  std::optional<std::string> preview;
  Json to_json() const;
};

struct FileContent {
  std::string kind;
  std::string mime;
  std::string content;
  uint64_t size = 0;
  Json to_json() const;
};

// Decodes `data` (standard base64), checks its size and stores it, private
// to this account, in the first usable attachments folder: "attachments" in
// the data folder, else in ~/.cache/ondrel-cloud, else a folder of this
// account's own in the temporary folder (one whose path has no space or
// quote, as the path is handed on as text). The refusal is one sentence
// naming `name`.
std::expected<Attachment, std::string> save_attachment_body(const AppState& state, const std::string& name,
                                                            const std::string& data);

// The stored file name's part after the time: the first 80 characters with
// every character but ASCII letters, digits, "-", "." and "_" made "-",
// leading full stops removed; "file" when nothing is left.
std::string attachment_file_name(std::string_view name);

}  // namespace ondrel
