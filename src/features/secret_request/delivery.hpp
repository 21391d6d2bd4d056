// Handing a secret to an agent's session without passing it through the
// conversation: the value is read from its source and put into a one-read
// file (a named pipe in a private folder) on the machine the session runs
// on; the agent's answer names the file, never the value.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/secret_request/grants.hpp"

namespace ondrel::secret_request {

enum class Scope { once, session, project };

// "once", "session", "project".
std::string_view scope_word(Scope s);
// "once", "this session", "always for this project".
std::string_view scope_phrase(Scope s);

// Everything one request reads from and writes to, built once per request.
struct SecretContext {
  std::filesystem::path data_dir;
  std::filesystem::path logbook_dir;
  std::optional<std::string> op_program;
  int ttl_seconds = 300;
  std::chrono::milliseconds op_limit{std::chrono::seconds(90)};
  std::chrono::milliseconds host_limit{std::chrono::seconds(30)};
  // The desktop keyring under the service "Ondrel", by account.
  std::function<std::optional<std::string>(std::string_view account)> keyring_find;
  std::function<std::expected<void, std::string>(std::string_view account, std::string_view value)> keyring_store;
  // Tells the person why a 1Password read failed ("secret-note").
  std::function<void(std::string_view text)> note;
};

// What every logbook line of a request carries.
struct SecretLogFields {
  std::string key;      // the caller's session id
  std::string session;  // the session's label
  std::string by;       // the caller kind
  std::string project;
};

struct Delivery {
  std::optional<std::string> host;  // none: this computer
  std::string name;
  SecretSource source;
  Scope scope = Scope::once;
  std::string note;  // how it was allowed
};

inline constexpr std::string_view kOpFailed =
    "1Password could not read the source the person picked. They see why in the app; ask them before you ask again.";
inline constexpr std::string_view kNoOneReadFile = "The one-read file could not be made.";
inline constexpr std::string_view kWouldShowValue =
    "The answer would have shown the value, so it was not given. Ask again.";

// The three steps that make 1Password usable here.
const std::array<std::string, 3>& op_setup_texts();

std::expected<void, std::string> check_secret_value(std::string_view value);
std::expected<std::string, std::string> read_secret_source(const SecretContext& ctx, const SecretSource& source);
std::expected<std::string, std::string> deliver_secret(const SecretContext& ctx, const SecretLogFields& fields,
                                                       const Delivery& d);

// Appends a request's line; a failed append is printed and never fails the
// caller.
void log_secret_event(const std::filesystem::path& logbook_dir, std::string_view kind, const SecretLogFields& fields,
                      std::string_view summary);

// The bash script that makes one one-read file below `base_quoted` (already
// quoted for the shell) and prints its path last. It is fed to bash on
// standard input, so the value never stands in a program's arguments.
std::string one_read_script(std::string_view base_quoted, std::string_view name, std::string_view value,
                            int ttl_seconds);
std::expected<std::string, std::string> parse_one_read_path(std::string_view output, std::string_view name);

// Removes the one-read folders an earlier run left in `folder`, ending
// their writers and expiry helpers first.
void clear_stale_one_read_dirs(const std::filesystem::path& folder);

// The answer the agent gets for a file at `path`.
std::string delivery_answer(std::string_view name, std::string_view path, int ttl_seconds, Scope scope);

// A host script run as bash with a clean environment (HOME, LC_ALL=C and a
// plain PATH), the script on standard input.
struct HostBashOutput {
  std::string out;
  bool success = false;
};
std::expected<HostBashOutput, std::string> run_clean_host_bash(const std::string& host, const std::string& script,
                                                               std::chrono::milliseconds limit);

// 1 to 128 bytes of ASCII letters, digits, "-", ".", "@" or "_", not
// starting with "-".
bool valid_host_name(std::string_view host);

// Overwrites the text's bytes before it is freed.
void wipe(std::string& s);

}  // namespace ondrel::secret_request
