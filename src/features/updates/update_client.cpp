/*
 * Carries an update from feed to installed file in three steps that share one UpdateClient: check
 * stores an offer, download fetches its package and records the path once the signature holds, and
 * install verifies that file again and renames a copy over the target. A later step fails when the
 * earlier one left nothing behind. libcurl does the transfers, libsodium the Base64, BLAKE2b and
 * Ed25519 work. The mutex is held only around the stored offer and package, so no transfer runs
 * under it.
 */
#include "features/updates/update_client.hpp"

#include <curl/curl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <tuple>

#include "app_api/app_config.hpp"
#include "base/failure.hpp"
#include "base/files.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// The buffer is as long as the input, which is enough because four Base64 characters give three
// bytes; it is cut to the real length afterwards. Blanks and line ends are skipped. With no end
// pointer passed, libsodium fails on input it cannot consume whole.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Blank lines are kept, since verify_minisign addresses lines by index, but a final line break
// adds no empty line: "a\r\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    at = end + 1;
  }
  return out;
}

// A key or signature file given either as its text or as Base64 of it.
std::vector<std::string> minisign_lines(std::string_view given) {
  // Plain text is recognised by its comment line. Anything else is tried as Base64, and when that
  // yields no such line either, the given text is used as it is, which lets a bare key line
  // through.
  if (given.find("untrusted comment:") == std::string_view::npos) {
    if (auto decoded = base64_decode(given); decoded && decoded->find("untrusted comment:") != std::string::npos)
      return lines_of(*decoded);
  }
  return lines_of(given);
}

const std::string kNotSigned = "The downloaded update is not signed with Ondrel's key, so it was not installed.";

// Hashes in 1 MiB pieces to the 64-byte digest that prehashed minisign signatures cover, so a
// large package need not sit in memory.
std::expected<std::string, std::string> blake2b_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(file.string() + ": the file could not be read");
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail bit, yet its bytes count and are
    // hashed before the loop tests the stream again.
    if (in.gcount() > 0)
      crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(in.gcount()));
  }
  // Reaching the end of the file also stops the loop, so only bad() tells a read error apart.
  if (in.bad()) return std::unexpected(file.string() + ": the file could not be read");
  std::string out(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(out.data()), out.size());
  return out;
}

// Built as a function-local static in http_get, so the set-up runs once, before the first handle,
// even when threads arrive together.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One transfer; `sink` takes the bytes and answers false to stop.
std::expected<void, std::string> http_get(const std::string& url, size_t (*sink)(char*, size_t, size_t, void*),
                                          void* sink_data, long total_seconds) {
  // Both the feed and the package address named in it pass here. Redirect targets do not; the
  // options below limit those.
  if (!update_address_allowed(url)) return std::unexpected("The update address " + url + " is not allowed.");
  static CurlGlobal global;
  CURL* c = curl_easy_init();
  if (!c) return std::unexpected(std::string("The update download could not start."));
  // Must outlive the transfer, because curl writes its message here. It can stay empty, and
  // curl_easy_strerror then supplies the text.
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Plain http stays enabled for the loopback addresses that update_address_allowed lets through.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // Redirects lead only to https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Without this, a status of 400 or above would count as success and its error page would reach
  // the sink.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, total_seconds);
  // With the next option this gives up once the rate stays under one byte a second for 60 seconds,
  // long before the overall limit of a package download.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // curl copies string options, so this temporary may end with the statement.
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("ondrel-workspace/" + std::string(app_version())).c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, sink_data);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return std::unexpected(std::string(err[0] ? err : curl_easy_strerror(rc)));
  return {};
}

struct TextSink {
  std::string text;
  size_t limit;
  static size_t take(char* p, size_t size, size_t n, void* self) {
    auto* s = static_cast<TextSink*>(self);
    // Returning fewer bytes than were offered makes curl stop with a write error, so an answer
    // over the limit fails instead of arriving cut off. Exactly `limit` bytes still pass.
    if (s->text.size() + size * n > s->limit) return 0;
    s->text.append(p, size * n);
    return size * n;
  }
};

// A short write likewise ends the transfer with an error.
size_t file_sink(char* p, size_t size, size_t n, void* f) {
  return std::fwrite(p, 1, size * n, static_cast<std::FILE*>(f));
}

}  // namespace

std::string update_platform() {
  struct utsname u;
  // The name goes in as the kernel reports it, "linux-aarch64" for example; x86_64 stands in when
  // uname fails.
  std::string machine = ::uname(&u) == 0 ? u.machine : "x86_64";
  return "linux-" + machine;
}

bool update_address_allowed(std::string_view url) {
  // The scheme alone is eight characters, so something must follow it.
  if (url.starts_with("https://")) return url.size() > 8;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // A user part would disguise the host: "localhost:1@other" cut at its colon reads as localhost,
  // but the connection would go to "other".
  if (host.find('@') != std::string_view::npos) return false;
  // Settled before the cut at the first colon, which would reduce "[::1]:8080" to "[". Only a port
  // may follow the bracket.
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  // The whole host must match, so "localhost.other" is refused.
  return host == "127.0.0.1" || host == "localhost";
}

bool version_newer(std::string_view offered, std::string_view current) {
  auto a = parse_semver(offered), b = parse_semver(current);
  // If either side cannot be parsed the answer is no, so an unreadable current version gets no
  // offers.
  if (!a || !b) return false;
  auto key = [](const SemVer& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (key(*a) != key(*b)) return key(*a) > key(*b);
  // A release is newer than its pre-releases.
  if (a->pre.empty() != b->pre.empty()) return a->pre.empty();
  return a->pre > b->pre;
}

std::expected<std::optional<UpdateOffer>, Failure> read_update_feed(std::string_view text, std::string_view current,
                                                                    std::string_view platform) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::string("The update feed could not be read: it is not a release document."));
  Json doc = std::move(*parsed);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string())
    return std::unexpected(std::string("The update feed could not be read: it is not a release document."));
  UpdateOffer offer;
  offer.version = doc["version"].get<std::string>();
  // Dropped before parsing and storing, so "v1.4.0" is offered as "1.4.0".
  if (offer.version.starts_with('v')) offer.version.erase(0, 1);
  if (!parse_semver(offer.version))
    return std::unexpected("The update feed names no version that can be read (" + offer.version + ").");
  // Decided before the platform lookup, so a feed lacking this platform is an error only when its
  // version is newer.
  if (!version_newer(offer.version, current)) return std::nullopt;
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(std::string(platform)))
    return std::unexpected(
        Failure(ErrorCode::unsupported, "platform " + std::string(platform) + " was not found in the update feed."));
  const Json& entry = (*platforms)[std::string(platform)];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    return std::unexpected("The update feed's entry for " + std::string(platform) + " has no address or signature.");
  offer.url = entry["url"].get<std::string>();
  offer.signature = entry["signature"].get<std::string>();
  // Notes and date are optional: a missing or non-text value leaves the field empty.
  if (auto it = doc.find("notes"); it != doc.end() && it->is_string()) offer.notes = it->get<std::string>();
  if (auto it = doc.find("pub_date"); it != doc.end() && it->is_string()) offer.date = it->get<std::string>();
  return offer;
}

// Checks two signatures with the same key: one over the file or its digest, the other over the
// first signature joined with the trusted comment. Both must hold.
std::expected<void, std::string> verify_minisign(const fs::path& file, std::string_view pubkey,
                                                 std::string_view signature) {
  // The key: "Ed", 8 bytes of key id, 32 bytes of Ed25519 key.
  std::optional<std::string> key;
  // Takes the first line that is neither empty nor the comment; later lines are not read.
  for (const auto& line : minisign_lines(pubkey)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    key = base64_decode(line);
    break;
  }
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed")
    return std::unexpected(std::string("The update key this copy of Ondrel carries cannot be read."));
  // The signature file: comment, signature line, trusted comment, global signature.
  auto lines = minisign_lines(signature);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected(kNotSigned);
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The substr calls and pointer
  // offsets below rely on these sizes.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return std::unexpected(kNotSigned);
  const std::string alg = sig->substr(0, 2);
  // "Ed" signs the file's own bytes, "ED" their BLAKE2b digest.
  if (alg != "Ed" && alg != "ED") return std::unexpected(kNotSigned);
  // Matching ids only show which key is claimed; the proof is the verification further down.
  if (sig->substr(2, 8) != key->substr(2, 8)) return std::unexpected(kNotSigned);
  // Key and signature both start at offset 10, after the algorithm and key id. The pointers borrow
  // from `key` and `sig`, which must stay unchanged until the last check.
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  std::string message;
  if (alg == "ED") {
    auto hash = TRY(blake2b_of_file(file));
    message = std::move(hash);
  } else {
    // The one-shot verification needs the signed bytes in one piece, so this form loads the whole
    // file.
    auto whole = read_file(file);
    if (!whole) return std::unexpected(file.string() + ": the file could not be read");
    message = std::move(*whole);
  }
  if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  pk) != 0)
    return std::unexpected(kNotSigned);
  // The trusted comment is signed together with the signature.
  std::string signed_comment = sig->substr(10, 64) + lines[2].substr(std::string_view("trusted comment: ").size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  pk) != 0)
    return std::unexpected(kNotSigned);
  return {};
}

std::expected<std::string, std::string> http_get_text(const std::string& url, size_t limit) {
  TextSink sink{{}, limit};
  TRY(http_get(url, &TextSink::take, &sink, 60));
  return std::move(sink.text);
}

std::expected<void, std::string> http_get_file(const std::string& url, const fs::path& into) {
  std::FILE* f = std::fopen(into.c_str(), "wbe");
  if (!f) return std::unexpected(into.string() + ": the file could not be made");
  auto got = http_get(url, &file_sink, f, 3600);
  // Closed before either result is judged, so each path releases the stream. Closing also flushes,
  // and may be the first sign that the last bytes could not be written. A partial file is left for
  // the caller to remove.
  bool closed = std::fclose(f) == 0;
  if (!got) return got;
  if (!closed) return std::unexpected(into.string() + ": the file could not be written");
  return {};
}

namespace {

// For "/opt/app", "update" and process 123 this gives "/opt/.app.update.123". Sharing the target's
// folder lets the later rename replace it in one step.
fs::path hidden_beside(const fs::path& target, std::string_view what) {
  return target.parent_path() /
         ("." + target.filename().string() + "." + std::string(what) + "." + std::to_string(::getpid()));
}

// Copies `package` to a hidden name beside `target`, executable.
std::expected<fs::path, Failure> stage_beside(const fs::path& package, const fs::path& target) {
  const fs::path temp = hidden_beside(target, "update");
  std::error_code ec;
  // Clears a leftover of the same name, since copy_file by default refuses to overwrite.
  fs::remove(temp, ec);
  fs::copy_file(package, temp, ec);
  // Set before the rename, so the target never appears without its execute bits.
  if (!ec) fs::permissions(temp, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(system_failure(ec.value(), "The update could not be put in place: " + ec.message()));
  }
  return temp;
}

}  // namespace

// The slow copy happens under the hidden name, so a failure there leaves the old application file
// untouched. The rename changes only what the name points to; a process running from the old file
// keeps it.
std::expected<void, Failure> install_package(const fs::path& package, const fs::path& target) {
  if (!target.has_filename() || !target.has_parent_path())
    return std::unexpected(std::string("The app's location has no name."));
  const fs::path temp = TRY(stage_beside(package, target));
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(system_failure(ec.value(), "The update could not be put in place: " + ec.message()));
  }
  return {};
}

UpdateClient::UpdateClient(std::vector<std::string> endpoints, std::string pubkey, std::string current,
                           fs::path work_dir)
    : endpoints_(std::move(endpoints)),
      pubkey_(std::move(pubkey)),
      current_(std::move(current)),
      work_dir_(std::move(work_dir)) {}

// Tries the endpoints in order. Only a failed transfer moves on to the next; the first feed that
// answers decides, even when it turns out unreadable.
std::expected<Json, Failure> UpdateClient::check() {
  if (endpoints_.empty()) return std::unexpected(std::string("No update feed is set for this copy of Ondrel."));
  std::string last_error;
  for (const auto& url : endpoints_) {
    auto text = http_get_text(url, 1u << 20);
    if (!text) {
      last_error = "The update feed could not be read: " + text.error();
      continue;
    }
    auto offer = TRY(read_update_feed(*text, current_, update_platform()));
    std::lock_guard lock(mu_);
    // Storing an empty result matters too: after a check that finds nothing newer, download and
    // install have no offer to act on.
    offer_ = offer;
    if (!offer) return Json(nullptr);
    // An earlier package belongs to an earlier offer and must not be paired with this one's
    // signature.
    package_.reset();
    return Json{
        {"version", offer->version}, {"currentVersion", current_}, {"date", offer->date}, {"body", offer->notes}};
  }
  return std::unexpected(last_error);
}

std::expected<void, Failure> UpdateClient::download() {
  std::optional<UpdateOffer> offer;
  {
    // Works on a copy, so the transfer, which may take up to an hour, does not hold the lock.
    std::lock_guard lock(mu_);
    offer = offer_;
  }
  if (!offer) return std::unexpected(std::string("No update was found to download."));
  if (auto made = create_private_dir(work_dir_); !made)
    return std::unexpected(system_failure(made.error().value(), work_dir_.string() + ": " + made.error().message()));
  const fs::path ready = work_dir_ / "package";
  std::error_code ec;
  // The old package goes before the fetch, and package_ is cleared as well, so install refuses
  // after a failed download.
  fs::remove(ready, ec);
  {
    std::lock_guard lock(mu_);
    package_.reset();
  }
  // The file is fetched under a ".part" name and takes its own name only
  // once its signature checks.
  auto fetch = [&](const UpdateFile& file, const fs::path& into) -> std::expected<void, Failure> {
    fs::path part = into;
    part += ".part";
    std::error_code ignored;
    fs::remove(part, ignored);
    if (auto got = http_get_file(file.url, part); !got) {
      fs::remove(part, ignored);
      return std::unexpected("The update could not be downloaded: " + got.error());
    }
    if (auto ok = verify_minisign(part, pubkey_, file.signature); !ok) {
      fs::remove(part, ignored);
      return std::unexpected(ok.error());
    }
    std::error_code renamed;
    fs::rename(part, into, renamed);
    if (renamed)
      return std::unexpected(
          system_failure(renamed.value(), "The update could not be downloaded: " + renamed.message()));
    return {};
  };
  TRY(fetch(UpdateFile{offer->url, offer->signature}, ready));
  std::lock_guard lock(mu_);
  // Set last, after the signature check and the rename, because install reads a set package_ as a
  // finished download.
  package_ = ready;
  return {};
}

std::expected<void, Failure> UpdateClient::install(const std::optional<fs::path>& target) {
  std::optional<fs::path> package;
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(mu_);
    package = package_;
    offer = offer_;
  }
  if (!package || !offer) return std::unexpected(std::string("No checked update is ready to install."));
  if (!target)
    return std::unexpected(
        std::string("This copy of Ondrel does not run from an AppImage, so it cannot install updates itself."));
  // Checked again: the file waited in the update folder since the download.
  TRY(verify_minisign(*package, pubkey_, offer->signature));
  // install_package checks no signature itself, so it must stay behind the verification above.
  return install_package(*package, *target);
}

}  // namespace ondrel
