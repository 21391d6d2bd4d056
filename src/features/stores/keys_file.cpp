#include "features/stores/keys_file.hpp"

#include <cstring>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/json_store.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// Written whole: flushed under a temporary name, renamed into place, and
// the folder flushed after it; a folder that cannot be flushed refuses the
// save with the system's message, though the new file is in place.
constexpr JsonStoreRules kKeysStore{.max_bytes = kKeysFileMax,
                                    .blank_allowed = true,
                                    .flush = JsonStoreFlush::file_and_folder,
                                    .folder_flush_reported = true};

}  // namespace

fs::path keys_file_path() { return app_data_dir() / "keys.json"; }

std::expected<KeysFile, Failure> keys_file_load_at(const fs::path& path) {
  auto answer = [&](std::string text) { return KeysFile{process::utf8_lossy(path.string()), std::move(text)}; };
  auto file = open_regular_file(path, /*follow_link=*/true);
  if (!file) {
    switch (file.error().fault) {
      case FileReadFault::missing: return answer({});
      case FileReadFault::not_a_file: return std::unexpected(std::string("It is not a file."));
      default: return std::unexpected(system_failure(file.error().err, std::strerror(file.error().err)));
    }
  }
  if (static_cast<uint64_t>(file->st.st_size) > kKeysFileMax)
    return std::unexpected(std::string("It is larger than 64 KB."));
  // One byte past the limit, so a file that grew meanwhile is seen too.
  auto text = read_up_to(file->fd.get(), kKeysFileMax + 1);
  if (!text) return std::unexpected(system_failure(text.error(), std::strerror(text.error())));
  if (!text::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (text->size() > kKeysFileMax) return std::unexpected(std::string("It is larger than 64 KB."));
  return answer(std::move(*text));
}

std::expected<void, Failure> keys_file_save_at(const fs::path& path, const std::string& json) {
  if (json.size() > kKeysFileMax) return std::unexpected(std::string("keys.json would be larger than 64 KB."));
  auto parsed = TRY(json::parse(json));
  if (!parsed.is_object() || !parsed.contains("keys") || !parsed["keys"].is_object())
    return std::unexpected(std::string("keys.json needs a \"keys\" object."));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  if (auto written = write_json_store(path, json, kKeysStore); !written)
    return std::unexpected(written.error().failure());
  return {};
}

}  // namespace ondrel
