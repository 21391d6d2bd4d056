/*
 * Runs a table of addresses through the navigation check, each with or without a second address to
 * compare against. The app's own pages pass alone, while a web page passes only when it shares the
 * origin of the second address.
 */
#include "features/page_nav/navigation.hpp"

#include <gtest/gtest.h>

namespace ondrel::page_nav {
namespace {

TEST(PageNavigation, AllowsOnlyTheAppsOwnDocumentsAndSameOriginWebPages) {
  struct Case {
    const char* address;
    const char* second;  // null: no second address
    bool allowed;
  };
  const Case cases[] = {
      {"about:blank", nullptr, true},
      {"about:srcdoc", nullptr, true},
      {"ABOUT:blank", nullptr, true},
      {"about:config", nullptr, false},
      {"about://blank", nullptr, false},
      {"ondrel://app/index.html", nullptr, true},
      {"ondrel://app", nullptr, true},
      {"ondrel://app:8080/index.html", nullptr, false},
      {"ondrel://other/index.html", nullptr, false},
      {"ondrel://app@evil/index.html", nullptr, false},
      {"http://127.0.0.1/", nullptr, false},
      {"https://example.com/", nullptr, false},
      {"https://example.com/a/b?c#d", "https://example.com/x", true},
      {"https://EXAMPLE.com:443/a", "https://example.com/", true},
      {"https://example.com:8443/", "https://example.com/", false},
      {"https://other.com/", "https://example.com/", false},
      {"http://example.com/", "https://example.com/", false},
      {"http://localhost:5173/src/main.ts", "http://localhost:5173", true},
      {"https://example.com/", "about:blank", false},
      {"file:///etc/passwd", nullptr, false},
      {"file:///etc/passwd", "file:///etc/passwd", false},
      {"data:text/html,<p>x</p>", nullptr, false},
      {"javascript:alert(1)", nullptr, false},
      {"not an address", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    // A string_view must not be built from a null pointer, so null becomes an empty optional
    // first.
    auto second = c.second ? std::optional<std::string_view>(c.second) : std::nullopt;
    EXPECT_EQ(navigation_allowed(c.address, second), c.allowed) << c.address << " / " << (c.second ? c.second : "-");
  }
}

}  // namespace
}  // namespace ondrel::page_nav
