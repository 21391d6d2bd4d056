// The one narrow way from the shell's "cloudmedia" scheme to the feature that
// answers it: the feature installs a handler at registration, the shell
// calls it for every request on a thread of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

struct SchemeAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using MediaSchemeHandler = std::function<SchemeAnswer(std::string_view uri)>;

void set_media_scheme_handler(MediaSchemeHandler handler);
// The installed handler's answer; 404 with no headers when none is installed.
SchemeAnswer answer_media_scheme(std::string_view uri);

}  // namespace ondrel
