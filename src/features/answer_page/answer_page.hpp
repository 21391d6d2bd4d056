// Saving an answer page (an HTML page, or the SVG drawing of a diagram) to
// the file the person picked: strict checks, then a fresh temporary file
// beside the target, flushed and renamed over it in one step.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ondrel::answer_page {

inline constexpr size_t kPageCap = 8388608;

// Whether the text is an SVG document of the form the diagram viewer draws.
bool is_drawn_diagram(std::string_view text);

// Nothing on success, else one sentence; a failed save leaves the target
// as it was.
std::expected<void, std::string> save_answer_page(const std::string& path, std::string_view text);

}  // namespace ondrel::answer_page
