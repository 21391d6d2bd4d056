// An agent's request for a secret by its environment variable name: the
// checks, the page's word on who the caller is, service from a grant or a
// project's kept source, the card and its answer, and the delivery.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/secret_request/delivery.hpp"
#include "records/record.hpp"

namespace ondrel {
class AppHandle;
}

namespace ondrel::secret_request {

// The person's answer on the card. Its value is wiped when it is dropped.
struct SecretAnswer {
  bool allow = false;
  std::string scope, source, reference, value;
  bool replace = false;

  SecretAnswer() = default;
  SecretAnswer(SecretAnswer&&) noexcept = default;
  SecretAnswer& operator=(SecretAnswer&&) noexcept = default;
  SecretAnswer(const SecretAnswer&) = delete;
  SecretAnswer& operator=(const SecretAnswer&) = delete;
  ~SecretAnswer() { wipe(value); }
};

// Reads the "answer" argument: missing fields take their defaults, other
// keys are ignored, a field of another type is refused.
std::expected<SecretAnswer, std::string> read_secret_answer(const Json& answer);

struct Caller {
  std::string session;  // empty: not a session this application started
  std::string kind;     // "queen", "worker", "external" or "lead"
};

// What a request uses of the application; tests put in their own.
struct SecretServices {
  std::filesystem::path data_dir;
  std::chrono::milliseconds check_limit{std::chrono::seconds(15)};
  std::chrono::milliseconds answer_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds op_limit{std::chrono::seconds(90)};
  std::chrono::milliseconds host_limit{std::chrono::seconds(30)};
  int ttl_seconds = 300;
  std::function<std::optional<std::string>()> find_op;
  std::function<std::optional<std::string>(std::string_view account)> keyring_find;
  std::function<std::expected<void, std::string>(std::string_view account, std::string_view value)> keyring_store;
  std::function<bool()> keyring_usable;
};

// The real program lookup and the desktop keyring under "Ondrel".
SecretServices default_services(const std::filesystem::path& data_dir);

inline constexpr std::string_view kAlreadyEnded =
    "The request had already ended: no answer came within 10 minutes. Nothing was sent; the agent may ask again.";

// Blocks until the request is settled: the agent's answer text, or one
// error sentence.
std::expected<std::string, std::string> queen_request_secret(AppHandle& app, const SecretServices& services,
                                                             const Json& args, const Caller& caller);

// Hands the person's answer to the request waiting for it.
std::expected<void, std::string> hand_over_answer(uint64_t id, SecretAnswer answer);

void forget_session_grants(std::string_view session);
// Sessions holding grants now, sorted.
std::vector<std::string> grant_holders();
// Requests waiting for the card now.
size_t waiting_secret_requests();

// What the card can offer as a value's source: whether 1Password's program
// and the keyring are there, the project's kept items, the source kept for
// the name (null for none), the set-up steps for 1Password and the seconds a
// session's grant lasts.
struct SecretSources {
  bool op = false;
  bool keychain = false;
  std::string vault = "keyring";
  std::vector<std::string> items;
  Json grant;
  std::vector<std::string> setup;
  uint32_t ttl = 300;

  static constexpr std::string_view record_name = "SecretSources";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using S = SecretSources;
    return std::tuple{required("op", &S::op),       required("keychain", &S::keychain), required("vault", &S::vault),
                      required("items", &S::items), required("grant", &S::grant),       required("setup", &S::setup),
                      required("ttl", &S::ttl)};
  }
};

// The card's sources for a project and name.
SecretSources secret_sources(const std::filesystem::path& data_dir, std::string_view project, std::string_view name,
                             bool op_found, bool keyring_usable);
// The same as JSON.
Json secret_sources_answer(const std::filesystem::path& data_dir, std::string_view project, std::string_view name,
                           bool op_found, bool keyring_usable);

// Emits "secret-note" with the text.
void emit_secret_note(AppHandle& app, std::string_view text);

}  // namespace ondrel::secret_request
