// Files the person attaches to a message for an agent session: the check
// that describes each as an entry, the names and image types, previews, and
// the attachments folder where pasted files and local copies go.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

inline constexpr uint64_t kAttachmentMax = 20971520;  // 20 MiB
inline constexpr uint64_t kPreviewMax = 4194304;      // 4 MiB

struct ChatFile {
  std::string path;    // what the agent reads
  std::string source;  // what the person chose
  std::string name;
  uint64_t size = 0;
  bool image = false;
  bool dir = false;
  std::optional<std::string> preview;
  Json to_json() const;

  static constexpr std::string_view record_name = "ChatFile";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using F = ChatFile;
    return std::tuple{required("path", &F::path),      required("source", &F::source), required("name", &F::name),
                      required("size", &F::size),      required("image", &F::image),   required("dir", &F::dir),
                      required("preview", &F::preview)};
  }
};

// The attachments folder: the first that fits of "attachments" in the data
// folder and ~/.cache/ondrel-cloud/attachments (only with HOME set), each
// only when its path has no white space or quote, else
// "ondrel-cloud-attachments" in the temporary folder. Made when a file is
// first stored; the one in the temporary folder only as this account's own.
struct AttachmentsFolder {
  std::string path;
};

// The data folder is the folder of the workspace file: "no app data dir"
// when it has none.
std::expected<AttachmentsFolder, std::string> cloud_attachments_dir(const std::filesystem::path& workspace_path);

std::expected<ChatFile, Failure> check_attachment(const std::string& path, bool remote,
                                                  const AttachmentsFolder& folder);

// Decodes the pasted base64 data and stores it in the attachments folder.
std::expected<ChatFile, Failure> save_pasted_attachment(const AttachmentsFolder& folder, const std::string& name,
                                                        const std::string& data);

// Stores `bytes` as "<ms>-<safe name>" (mode 0600) in the attachments folder;
// a taken name gets "-2", "-3" before its extension. The path, or the
// system's failure with its code; `no_folder`, when given, says whether it
// was that the folder could not be made.
std::expected<std::string, Failure> store_in_attachments(const AttachmentsFolder& folder, std::string_view name,
                                                         std::string_view bytes, bool* no_folder = nullptr);

// Copies a local file into the attachments folder so that a path the
// terminal cannot take as it is never reaches it.
std::expected<std::string, Failure> copy_for_session(const std::string& path, const std::string& name,
                                                     const AttachmentsFolder& folder);

std::string file_display_name(std::string_view path);
std::string lower_extension(std::string_view name);
std::optional<std::string> mime_for_name(std::string_view name);
std::string data_url(std::string_view type, std::string_view bytes);
bool has_space_or_quote(std::string_view text);
std::string safe_attachments_dir(const std::string& folder);
std::string safe_file_name(std::string_view name);
// "12.3 MB".
std::string size_mb(uint64_t bytes);
// Standard base64 with padding, one line.
std::string base64_standard(std::string_view bytes);
// The same written at the end of `out`.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace ondrel
