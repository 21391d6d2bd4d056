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

// Reads the whole text as the library's reader does but keeps nothing of it
// apart from whether the top level is an object whose "keys" is an object
// (a repeated "keys" counts by its last value). Nothing is built, so a deep
// document is no danger here and is judged like any other.
class KeysShape : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t&) override { return value(false); }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    value(true);
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(false);
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    at_keys_ = depth_ == 1 && k == "keys";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

  bool top_is_object = false, keys_is_object = false;
  std::string error;

 private:
  bool value(bool is_object) {
    if (depth_ == 1 && at_keys_) keys_is_object = is_object;
    at_keys_ = false;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool at_keys_ = false;
};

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
  KeysShape shape;
  if (!Json::sax_parse(json.begin(), json.end(), &shape)) return std::unexpected(std::move(shape.error));
  if (!shape.top_is_object || !shape.keys_is_object)
    return std::unexpected(std::string("keys.json needs a \"keys\" object."));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  if (auto written = write_json_store(path, json, kKeysStore); !written)
    return std::unexpected(written.error().failure());
  return {};
}

}  // namespace ondrel
