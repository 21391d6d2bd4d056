#include "features/tasks/task_text.hpp"

#include "base/text.hpp"
#include "features/cloud/task_view.hpp"

namespace ondrel {

std::vector<std::string> quote_cli_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    bool plain = !w.empty();
    for (char c : w)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) plain = false;
    if (plain) {
      out.push_back(w);
      continue;
    }
    std::string q = "'";
    for (char c : w) {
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

std::optional<TaskCliError> task_cli_error(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const bool kind_error = answer.contains("kind") && answer["kind"] == Json("error");
  if (!kind_error && !answer.contains("error")) return std::nullopt;
  TaskCliError e{"internal", ""};
  std::optional<std::string> message;
  if (answer.contains("error")) {
    const Json& err = answer["error"];
    if (err.is_object()) {
      if (err.contains("code") && err["code"].is_string()) e.code = err["code"].get<std::string>();
      // An error without a code of its own may still carry the service's
      // status: 429 is its rate limit.
      else if (auto st = err.find("status"); st != err.end() && (*st == Json(429) || *st == Json("429")))
        e.code = "rate_limited";
      if (err.contains("message") && err["message"].is_string()) message = err["message"].get<std::string>();
    } else if (err.is_string()) {
      message = err.get<std::string>();
    }
  }
  e.message = message ? clip_one_line(*message, 240) : std::string("Ondrel could not answer.");
  return e;
}

Json error_from_output_text(std::string_view output, std::string_view fallback) {
  auto line = first_nonblank_line(output);
  std::string error = line ? clip_one_line(*line, 240) : std::string(fallback);
  return Json{{"ok", false}, {"error", error}, {"tasks", Json::array()}};
}

}  // namespace ondrel
