// The content blocks a structured agent session gets for a message with
// attached files: the text, then per file the image itself or a link.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

std::expected<Json, std::string> describe_chat_attachment(const std::string& text,
                                                          const std::vector<std::string>& paths, bool images_allowed);

// "file:///..." with the path percent-encoded (Windows forms included).
std::string file_url(std::string_view path);
void percent_encode_path(std::string& out, std::string_view bytes);

}  // namespace ondrel
