// What the person types to name a computer to set up (an alias of
// ~/.ssh/config, a host name or address, or user@host, optionally with a
// port), the host name rule for names that come from text, the pieces of a
// git remote address, the forges' published host keys, and the small
// process helpers every set-up step shares.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

struct SetupTarget {
  std::string dest;  // what ssh is given: user@host or the host text
  std::string host;  // the host part as typed
  std::optional<std::string> user;
  std::optional<uint16_t> port;
  Json to_json() const;

  static constexpr std::string_view record_name = "SetupTarget";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("dest", &SetupTarget::dest), required("port", &SetupTarget::port),
                      required("user", &SetupTarget::user), required("host", &SetupTarget::host)};
  }
};

// The target, or the one sentence that says why it cannot be used.
std::expected<SetupTarget, std::string> parse_setup_target(std::string_view typed);

// 1 to 253 bytes of ASCII letters, digits, ".", "-" and "_", not beginning
// with "-" or ".".
bool host_name_ok(std::string_view name);

struct GitUrl {
  std::string scheme;  // "ssh" or "https"
  std::string host;
  std::string path;  // no leading "/" of the server part, no ".git" at the end
  std::optional<uint16_t> port;
};
// https://, http://, ssh:// and the scp-like user@host:path forms.
std::optional<GitUrl> read_git_url(std::string_view url);

// "GitHub" or "GitLab.com" when the fingerprint is that forge's published
// host key and the host is the forge's (or below it).
std::optional<std::string> forge_for_key(std::string_view host, std::string_view fingerprint);

// A decimal unsigned 16-bit number, an optional leading "+" and leading
// zeros allowed.
std::optional<uint16_t> read_port_number(std::string_view s);

// 1 to `max` bytes of ASCII letters, digits and the `extra` characters, not
// beginning with "-".
bool ascii_name_ok(std::string_view s, size_t max, std::string_view extra);

// ~/.ssh, made when missing and `make` is set; a sentence when HOME is unset or not absolute
// (no guess at another folder) or the folder cannot be made.
std::expected<std::filesystem::path, Failure> setup_ssh_dir(bool make = true);

// HOME when set and valid text.
std::optional<std::string> setup_home_dir();
// A leading "~/" replaced by the home folder (the rest alone without one).
std::string expand_home(std::string_view path);

}  // namespace ondrel
