/*
 * Asks the companion's session tool for a helper agent's briefing and sorts its plain-text answer
 * into a result or a failure sentence. The folder and task are checked first, so a bad request
 * never reaches the tool. The answer text is then searched for failure wording, and only after
 * that is it tried as JSON.
 */
#include "features/bus_coord/briefs.hpp"

#include <filesystem>

#include "base/failure.hpp"
#include "base/one_line.hpp"
#include "base/text.hpp"
#include "features/qv_session/tool_calls.hpp"

namespace ondrel::bus_coord {

namespace {

constexpr size_t kTaskMax = 4000;

}  // namespace

std::optional<std::string> tool_text_error(std::string_view input) {
  std::string_view t = text::trim(input);
  static constexpr std::string_view kPrefixes[] = {"ERROR",         "Error:",
                                                   "error:",        "IMPORT BLOCKED",
                                                   "Import failed", "Export write failed",
                                                   "Save failed",   "knowledge import save failed",
                                                   "Unknown action"};
  const auto lines = trimmed_lines(t);
  // These words count only at the very start of the text, in this exact case, and the last line
  // that is not blank becomes the sentence: "ERROR", a blank line and "no such agent" give "no
  // such agent".
  for (auto p : kPrefixes) {
    if (!t.starts_with(p)) continue;
    std::string_view last;
    for (auto line : lines)
      if (!line.empty()) last = line;
    return clip_one_line(last, 240);
  }
  // A refusal may stand on any line, since a tool can print other text before it; the first one
  // found is used.
  for (auto line : lines)
    if (line.starts_with("refused:")) return "Refused: " + clip_one_line(line.substr(8), 240);
  return std::nullopt;
}

Json brief_arguments(std::string_view task, std::optional<uint64_t> budget) {
  Json args = Json::object();
  args["action"] = "brief";
  args["message"] = std::string(text::trim(task));
  // The budget travels as text under "priority". 5000 is sent as "5000", while 100 or 30000 is
  // left out without an error.
  if (budget && *budget >= 200 && *budget <= 20000) args["priority"] = std::to_string(*budget);
  return args;
}

std::expected<AgentBrief, std::string> bus_agent_brief(const std::string& folder, const std::string& task,
                                                       std::optional<uint64_t> budget) {
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec))
    return std::unexpected(std::string("No project folder for this agent."));
  std::string_view trimmed = text::trim(task);
  if (trimmed.empty() || trimmed.size() > kTaskMax)
    return std::unexpected(std::string("Say what the sub-agent is to do (up to 4000 characters)."));
  bool use_cli = tool_calls_need_cli();
  auto text = TRY(call_ondrel_session_tool(use_cli, false, "ctx_agent", brief_arguments(trimmed, budget), folder));
  if (auto failure = tool_text_error(text)) return std::unexpected(*failure);
  Json pack = nullptr;
  // Text that is not JSON is still a good briefing and leaves the document null. The local
  // variable named text does not hide the namespace here, because a name before "::" is looked up
  // among namespaces and types only.
  if (auto doc = json::parse(text::trim(text))) pack = std::move(*doc);
  return AgentBrief{use_cli ? "cli" : "service", std::move(text), std::move(pack)};
}

std::expected<Json, std::string> bus_agent_brief_body(const std::string& folder, const std::string& task,
                                                      std::optional<uint64_t> budget) {
  return write_record(TRY(bus_agent_brief(folder, task, budget)));
}

}  // namespace ondrel::bus_coord
