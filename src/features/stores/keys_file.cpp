#include "features/stores/keys_file.hpp"

#include "base/failure.hpp"
#include "base/json_store.hpp"
#include "base/places.hpp"
#include "base/process.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// The interface owns the content: any JSON is taken, and so is a file of
// nothing but white space.
constexpr JsonStoreRules kKeysStore{
    .max_bytes = kKeysFileMax, .blank_allowed = true, .flush = JsonStoreFlush::file_and_folder};

}  // namespace

fs::path keys_file_path() { return app_data_dir() / "keys.json"; }

std::expected<KeysFile, Failure> keys_file_load_at(const fs::path& path) {
  auto answer = [&](std::string text) { return KeysFile{process::utf8_lossy(path.string()), std::move(text)}; };
  auto read = read_json_store(path, kKeysStore);
  if (!read) {
    const auto& e = read.error();
    switch (e.fault) {
      case JsonStoreFault::not_a_file: return std::unexpected(std::string("It is not a file."));
      case JsonStoreFault::not_set_aside:
        return std::unexpected(
            system_failure(e.err, "keys.json could not be read and could not be moved aside (" + e.message + ")."));
      default: return std::unexpected(e.failure());
    }
  }
  if (read->damage == JsonDamage::too_large) return std::unexpected(std::string("It is larger than 64 KB."));
  if (read->damage == JsonDamage::not_utf8) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return answer(read->stored ? std::move(read->stored->text) : std::string());
}

std::expected<void, Failure> keys_file_save_at(const fs::path& path, const std::string& json) {
  if (json.size() > kKeysFileMax) return std::unexpected(std::string("keys.json would be larger than 64 KB."));
  auto parsed = TRY(json::parse(json));
  if (!parsed.is_object() || !parsed.contains("keys") || !parsed["keys"].is_object())
    return std::unexpected(std::string("keys.json needs a \"keys\" object."));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  // A folder that cannot be flushed after the rename is only logged: the new
  // file is already in place.
  if (auto written = write_json_store(path, json, kKeysStore); !written)
    return std::unexpected(written.error().failure());
  return {};
}

}  // namespace ondrel
