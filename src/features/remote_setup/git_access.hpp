// Git on a host reaching the project's forge with the host's own key: the
// access test that explains each failure, the git servers' host keys read
// and trusted on the host, the key block of the host's ~/.ssh/config, and
// the forges' pages for adding a key.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/remote_setup/host_keys.hpp"
#include "records/record.hpp"

namespace ondrel {

struct GitCheck {
  std::string url;
  std::string state;  // ok, hostkey, https_auth, auth, notfound, dns, network, other
  std::string say;
  std::string host;
  std::string detail;
  Json to_json() const;

  static constexpr std::string_view record_name = "GitCheck";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("url", &GitCheck::url), required("state", &GitCheck::state),
                      required("say", &GitCheck::say), required("host", &GitCheck::host),
                      required("detail", &GitCheck::detail)};
  }
};

// 1 to 512 bytes, not beginning with "-", no white space or control character.
bool plain_arg_ok(std::string_view s);

// A URL's password or token ("scheme://user:token@") written as "***", in
// every URL of the text.
std::string redact_url_credentials(std::string_view text);

GitCheck classify_git_error(const std::string& url, int32_t exit_code, const std::string& error_text);
// The URLs that are tested, in order: plain ones, at most 40.
std::vector<std::string> testable_git_urls(const std::vector<std::string>& urls);
std::string git_remote_test_script(const std::vector<std::string>& kept);
std::expected<std::vector<GitCheck>, std::string> host_git_remote_test(const std::string& alias,
                                                                       const std::vector<std::string>& urls);

std::string git_scan_script(const std::string& host, const std::string& port);
std::expected<std::vector<ScannedKey>, std::string> scan_git_server_keys(const std::string& alias,
                                                                         const std::string& url);
std::expected<void, std::string> trust_git_server_key(const std::string& alias, const std::string& url,
                                                      const std::string& fingerprint);

// Shell steps that append `content` to ~/.ssh/<name> on a host with a backup,
// through links, printing "@@written"; they leave f, existed and b set. A
// content line equal to the here-document's end marker is refused.
std::expected<std::string, std::string> host_ssh_file_append(std::string_view name, std::string_view content);

std::expected<std::string, std::string> host_git_key_lines(const std::vector<std::string>& hosts);
std::expected<void, std::string> host_git_config_write(const std::string& alias, const std::vector<std::string>& hosts);

// The forge page for adding the host's key ("deploy" for the repository's
// deploy keys, anything else for the person's keys).
std::expected<std::string, std::string> key_page_address(std::string_view url, std::string_view kind);
// Opens the page with xdg-open without waiting for it; the opener is reaped
// by a thread of its own so it never lingers as a zombie.
std::expected<void, std::string> setup_key_page_run(std::string_view url, std::string_view kind);

}  // namespace ondrel
