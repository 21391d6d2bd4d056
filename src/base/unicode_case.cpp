#include "base/unicode_case.hpp"

#include <glib.h>

#include <memory>

#include "base/text.hpp"

namespace ondrel::text {

std::string unicode_lower(std::string_view s) {
  if (!is_valid_utf8(s)) return ascii_lower(s);
  std::unique_ptr<gchar, decltype(&g_free)> low(g_utf8_strdown(s.data(), static_cast<gssize>(s.size())), &g_free);
  return low ? std::string(low.get()) : std::string(s);
}

}  // namespace ondrel::text
