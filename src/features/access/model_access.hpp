// The model-access store file (model-access.json in the data folder): its
// exact written form, the lenient-but-strict reading, the check of the
// custom provider's base address, and the one lock every change holds.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

inline constexpr std::string_view kDataFolderNotReady = "The app's data folder is not ready.";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kBadBaseUrl = "The base URL must start with https:// (http:// only for localhost).";

// The store's contents, as the file holds them.
struct ModelAccessStore {
  std::vector<std::string> keys;
  std::map<std::string, std::string> map;
  std::vector<std::string> helpers;
  std::string custom_base;
};

std::filesystem::path model_access_path(const std::filesystem::path& data_dir);

// The store in a file's text, or none when the text is not the format
// (not JSON, a member of the wrong type or given twice, trailing text).
std::optional<ModelAccessStore> parse_model_access(std::string_view text);
// The file's text in the written form: two-space indentation, members
// "keys", "map", "helpers", "custom_base", no final newline.
std::string serialize_model_access(const ModelAccessStore& store);

// The store at `path`; a missing, empty, damaged or unreadable file is the
// empty store, left where it is and not reported.
ModelAccessStore read_model_access(const std::filesystem::path& path);
// Writes the store whole through "<name>.tmp" and a rename, replacing
// whatever file was there; an error is the system's own text.
std::expected<void, std::string> save_model_access(const std::filesystem::path& path, const ModelAccessStore& store);

// The custom base address as it is stored (trimmed, trailing "/" removed),
// or kBadBaseUrl.
std::expected<std::string, std::string> check_custom_base(std::string_view text);

// The process-wide lock around every change of the store. A holder that
// leaves by an exception poisons it; later takers are refused.
class ModelAccessLock {
 public:
  // Held until destroyed; none (with kPoisonedLock) when poisoned.
  static std::expected<ModelAccessLock, std::string> take();
  ModelAccessLock(ModelAccessLock&& other) noexcept;
  ModelAccessLock& operator=(ModelAccessLock&&) = delete;
  ~ModelAccessLock();

 private:
  explicit ModelAccessLock(std::unique_lock<std::mutex> lk);
  std::unique_lock<std::mutex> lk_;
  int exceptions_ = 0;
};

}  // namespace ondrel
