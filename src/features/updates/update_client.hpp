// The signed-update client: reads the release feed, offers a newer version,
// downloads its package, checks its minisign signature against the key the
// application carries, and installs it over the application file. The
// interface drives it; the guard around the install is separate.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel {

// One downloadable file of a release.
struct UpdateFile {
  std::string url;
  std::string signature;  // the signature file's text, Base64 as the feed gives it
};

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes, date;
};

// "linux-x86_64" and the like: the feed's name for this system.
std::string update_platform();
// Only https addresses, and http to this computer, are fetched.
bool update_address_allowed(std::string_view url);
// True when `offered` is a newer version than `current`.
bool version_newer(std::string_view offered, std::string_view current);

// Reads one feed document: the offer for `platform` when it is newer than
// `current`, none when it is not, else the error sentence (unsupported
// when the feed names no package for `platform`).
std::expected<std::optional<UpdateOffer>, Failure> read_update_feed(std::string_view text, std::string_view current,
                                                                    std::string_view platform);

// Checks a file against a minisign signature. `pubkey` is the key as the
// application carries it (Base64 of the key file, or the key line itself);
// `signature` is Base64 of the signature file, or its text.
std::expected<void, std::string> verify_minisign(const std::filesystem::path& file, std::string_view pubkey,
                                                 std::string_view signature);

// Fetches a whole answer of at most `limit` bytes.
std::expected<std::string, std::string> http_get_text(const std::string& url, size_t limit);
// Fetches an answer into a file.
std::expected<void, std::string> http_get_file(const std::string& url, const std::filesystem::path& into);

// Replaces the application file with the package, through a temporary name
// beside it and a rename; the file keeps an executable mode.
std::expected<void, Failure> install_package(const std::filesystem::path& package, const std::filesystem::path& target);

// One client per application: the offer of the last check and the package
// downloaded for it.
class UpdateClient {
 public:
  UpdateClient(std::vector<std::string> endpoints, std::string pubkey, std::string current,
               std::filesystem::path work_dir);
  // {"version", "currentVersion", "date", "body"} or null.
  std::expected<Json, Failure> check();
  // Downloads and checks the package of the last offer.
  std::expected<void, Failure> download();
  // Installs the checked package over `target`.
  std::expected<void, Failure> install(const std::optional<std::filesystem::path>& target);

 private:
  std::vector<std::string> endpoints_;
  std::string pubkey_, current_;
  std::filesystem::path work_dir_;
  std::mutex mu_;
  std::optional<UpdateOffer> offer_;
  std::optional<std::filesystem::path> package_;
};

}  // namespace ondrel
