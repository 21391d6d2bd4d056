/*
 * Turns argument words into a command line and cuts the tool's printed output down to one line or
 * an error object. ondrel_command_line depends on quote_cli_words for its quoting, and
 * error_from_output_text on first_nonblank_line for its text; no state is kept between calls.
 */
#include "features/tasks/task_text.hpp"

#include "base/text.hpp"
#include "features/cloud/task_view.hpp"

namespace ondrel {

std::vector<std::string> quote_cli_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    // An empty word starts as not plain and comes out as '', so it keeps its place as an argument.
    bool plain = !w.empty();
    for (char c : w)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) plain = false;
    if (plain) {
      out.push_back(w);
      continue;
    }
    std::string q = "'";
    for (char c : w) {
      // A single-quoted string has no escapes, so an inner quote closes it, adds an escaped quote
      // and opens it again: it's becomes 'it'\''s'.
      if (c == '\'') q += "'\\''";
      else q += c;
    }
    q += "'";
    out.push_back(std::move(q));
  }
  return out;
}

std::string ondrel_command_line(const std::vector<std::string>& args) {
  std::string line = "ondrel";
  for (const auto& w : quote_cli_words(args)) line += " " + w;
  return line;
}

bool names_unsupported(std::string_view text) {
  return text.find("unknown tasks subcommand") != std::string_view::npos ||
         text.find("unknown command") != std::string_view::npos ||
         text.find("unrecognized subcommand") != std::string_view::npos;
}

std::optional<std::string> first_nonblank_line(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    auto line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto t = text::trim(line);
    if (!t.empty()) return std::string(t);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

Json error_from_output_text(std::string_view output, std::string_view fallback) {
  auto line = first_nonblank_line(output);
  std::string error = line ? clip_one_line(*line, 240) : std::string(fallback);
  return Json{{"ok", false}, {"error", error}, {"tasks", Json::array()}};
}

}  // namespace ondrel
