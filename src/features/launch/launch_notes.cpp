#include "features/launch/launch_notes.hpp"

#include <map>
#include <mutex>
#include <set>

#include "features/terminals/pty/terminal.hpp"

namespace ondrel {

namespace {

std::mutex g_queen_mu;
std::set<std::string, std::less<>> g_queen;
std::mutex g_driver_mu;
std::map<std::string, std::string, std::less<>> g_driver;

}  // namespace

void register_queen_conversation(std::string_view session_id) {
  std::lock_guard lk(g_queen_mu);
  g_queen.emplace(session_id);
}

bool is_queen_conversation(std::string_view session_id) {
  std::lock_guard lk(g_queen_mu);
  return g_queen.contains(session_id);
}

void register_agent_session(std::string_view session_id, std::string_view driver) {
  std::lock_guard lk(g_driver_mu);
  g_driver[std::string(session_id)] = std::string(driver);
}

std::optional<std::string> agent_session_driver(std::string_view session_id) {
  std::lock_guard lk(g_driver_mu);
  auto it = g_driver.find(session_id);
  if (it == g_driver.end()) return std::nullopt;
  return it->second;
}

bool is_cns_key(std::string_view text) {
  if (text.size() != 20 || !text.starts_with("cns_")) return false;
  for (char c : text.substr(4))
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

std::string join_two_texts(const std::optional<std::string>& first, std::string_view second) {
  if (first && !first->empty()) return *first + "\n\n" + std::string(second);
  return std::string(second);
}

std::string own_subscription_note(std::string_view note) {
  constexpr std::string_view phrase = ", so this session uses your own subscription";
  std::string_view part = note.substr(0, note.find(phrase));
  while (!part.empty() && part.back() == '.') part.remove_suffix(1);
  return std::string(part);
}

std::string launch_error_text(std::string_view error) { return std::string(error) + " The session was not started."; }

std::string note_lines(std::string_view note) {
  while (!note.empty() && (note.back() == '\n' || note.back() == '\r')) note.remove_suffix(1);
  std::string out;
  for (char c : note) {
    // Bare line feeds would leave the cursor in its column.
    if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
    out += c;
  }
  return out + "\r\n";
}

void emit_launch_note(AppHandle& app, std::string_view session_id, std::string_view note) {
  emit_pty_output(app, session_id, note_lines(note), {});
}

}  // namespace ondrel
