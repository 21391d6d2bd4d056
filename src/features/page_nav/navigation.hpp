// Which addresses a page of the application's web view may open: its own
// documents under the application's page scheme, blank and srcdoc frames,
// and web addresses only of the same origin as a given second address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::page_nav {

// The scheme and host under which the desktop shell serves the interface.
inline constexpr std::string_view kAppScheme = "ondrel";
inline constexpr std::string_view kAppHost = "app";

struct Address {
  std::string scheme;  // lower case
  bool has_authority = false;
  std::string host;
  std::optional<std::string> port;  // as written; none when absent or empty
  std::string path;                 // without query and fragment
};
// The parts of an absolute address, or none when it has no scheme.
std::optional<Address> parse_address(std::string_view text);

// Whether a page may navigate to `address`; `second` names the origin that
// web addresses must share. An address that does not parse is refused.
bool navigation_allowed(std::string_view address, std::optional<std::string_view> second = std::nullopt);

}  // namespace ondrel::page_nav
