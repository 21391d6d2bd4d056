// The one narrow way from the shell's "cloudmedia" scheme to the feature that
// answers it: the feature installs a handler at registration, the shell
// calls it for every request on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace ondrel {

struct SchemeAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When open: the body is the first `file_length` bytes read from this
  // descriptor (streamed by the shell), and `body` is unused.
  UniqueFd file;
  uint64_t file_length = 0;
};
using MediaSchemeHandler = std::function<SchemeAnswer(std::string_view uri)>;

void set_media_scheme_handler(MediaSchemeHandler handler);
// The installed handler's answer; 404 with no headers when none is installed.
SchemeAnswer answer_media_scheme(std::string_view uri);

}  // namespace ondrel
