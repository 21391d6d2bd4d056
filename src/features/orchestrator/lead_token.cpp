/*
 * Issues, keeps and withdraws one bearer token of which just a hash and a creation time are
 * retained. A process-wide state behind a mutex holds the data folder and the kept hash;
 * load_lead_token has to run before creation, which refuses without a folder. The low-level create
 * and revoke change file and memory, lead_token_create and lead_token_revoke add the logbook
 * entry, and the _command functions turn their answers into JSON. A failure is passed up, and then
 * no logbook entry is written.
 */
#include "features/orchestrator/lead_token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/caller/identify.hpp"
#include "features/queen/refusal_log.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "lead-token.json";
constexpr size_t kFileLimit = 64 * 1024;

struct Kept {
  std::string sha256;
  uint64_t created = 0;
};

struct LeadState {
  std::mutex mu;
  std::optional<fs::path> data_dir;
  std::optional<Kept> kept;
};

// Made on first use and never destroyed, so a call during program exit still finds a live mutex.
LeadState& lead() {
  static LeadState* s = new LeadState;
  return *s;
}

std::optional<Kept> read_kept(const fs::path& file) {
  auto text = read_file(file, kFileLimit);
  if (!text) return std::nullopt;
  // Damage in the text yields none instead of an exception: the parse is told not to throw, and a
  // discarded document is not an object.
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto sha = doc.find("sha256");
  if (sha == doc.end() || !sha->is_string()) return std::nullopt;
  std::string hash = sha->get<std::string>();
  for (char& c : hash)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A SHA-256 is 32 bytes, thus 64 hexadecimal digits; upper-case ones were folded above, so "AB"
  // is kept as "ab".
  if (hash.size() != 64) return std::nullopt;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  Kept k{hash, 0};
  // A missing, negative or non-integer time leaves 0 and does not cost the token its place.
  if (auto created = doc.find("created"); created != doc.end() && created->is_number_unsigned())
    k.created = created->get<uint64_t>();
  else if (created != doc.end() && created->is_number_integer() && created->get<int64_t>() >= 0)
    k.created = static_cast<uint64_t>(created->get<int64_t>());
  return k;
}

LeadTokenState state_of(const std::optional<Kept>& kept) {
  LeadTokenState out;
  out.active = kept.has_value();
  if (kept) out.created = kept->created;
  return out;
}

void log_lead_event(const std::string& kind, const std::string& summary) {
  Json e = Json::object();
  e["kind"] = kind;
  e["by"] = "the person";
  e["summary"] = summary;
  log_app_event(e);
}

}  // namespace

void load_lead_token(const fs::path& data_dir) {
  auto kept = read_kept(data_dir / kFile);
  LeadState& s = lead();
  std::lock_guard lk(s.mu);
  s.data_dir = data_dir;
  s.kept = std::move(kept);
}

std::expected<std::string, Failure> create_lead_token() {
  auto random = TRY(random_token_hex());
  const std::string token = std::string(kLeadTokenPrefix) + random;
  // The hash covers the prefix as well, so a check has to hash the token as handed out, not its
  // random part.
  const std::string hash = sha256_hex(token);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t created = since.count() < 0
                               ? 0
                               : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  LeadState& s = lead();
  // Held across the write as well, so two creations at once cannot leave the file with one hash
  // and memory with the other.
  std::lock_guard lk(s.mu);
  if (!s.data_dir) return std::unexpected("The app's data directory is not set up yet.");
  Json doc = Json::object();
  doc["sha256"] = hash;
  doc["created"] = created;
  // Written whole under a temporary name created new (never through a
  // link), with the bits 0600, then renamed over the file.
  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.mode_exact = true;
  TRY(write_file_atomic(*s.data_dir / kFile, json::dump(doc), opts));
  // Reached after a successful write only: when the write fails, the earlier token stays in force
  // in memory.
  s.kept = Kept{hash, created};
  return token;
}

std::expected<void, Failure> revoke_lead_token() {
  LeadState& s = lead();
  std::lock_guard lk(s.mu);
  // Memory goes first, so lead_token_hash answers none from here on even when the file cannot be
  // removed.
  s.kept.reset();
  if (!s.data_dir) return {};
  const fs::path file = *s.data_dir / kFile;
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  // Saved because open and close below may overwrite errno.
  const int err = errno;
  // The file could not go: empty it, so the next start does not bring the
  // revoked token back; the failure is still reported.
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return std::unexpected(system_failure(err, std::strerror(err)));
}

LeadTokenState lead_token_status() {
  LeadState& s = lead();
  std::lock_guard lk(s.mu);
  return state_of(s.kept);
}

Json lead_token_state() { return write_record(lead_token_status()); }

std::optional<std::string> lead_token_hash() {
  LeadState& s = lead();
  std::lock_guard lk(s.mu);
  if (!s.kept) return std::nullopt;
  return s.kept->sha256;
}

std::expected<LeadTokenState, Failure> lead_token_create() {
  // Asked before the creation, after which a token is active in either case.
  const bool was_active = lead_token_status().active;
  auto token = TRY(create_lead_token());
  log_lead_event("lead.created",
                 was_active ? "Replaced the Lead token; the old one no longer works." : "Created a Lead token.");
  LeadTokenState out = lead_token_status();
  out.token = std::move(token);
  return out;
}

std::expected<LeadTokenState, Failure> lead_token_revoke() {
  TRY(revoke_lead_token());
  log_lead_event("lead.revoked", "Revoked the Lead token.");
  return lead_token_status();
}

std::expected<Json, Failure> lead_token_create_command() { return write_record(TRY(lead_token_create())); }

std::expected<Json, Failure> lead_token_revoke_command() { return write_record(TRY(lead_token_revoke())); }

void reset_lead_token_for_tests() {
  LeadState& s = lead();
  std::lock_guard lk(s.mu);
  s.data_dir.reset();
  s.kept.reset();
}

}  // namespace ondrel
