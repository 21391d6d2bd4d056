#include "features/access/cloud_answers.hpp"

#include <chrono>

#include "base/text.hpp"

namespace ondrel {

bool has_unicode_space(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (text::is_unicode_space(text::next_code_point(s, i))) return true;
  return false;
}

bool is_plain_https_link(std::string_view t) {
  return t.size() >= 9 && t.size() <= 2048 && t.starts_with("https://") && !has_unicode_space(t);
}

int64_t wall_clock_us() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<int64_t>(us);
}

}  // namespace ondrel
