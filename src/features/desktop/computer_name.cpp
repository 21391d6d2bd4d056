/*
 * Builds the record of this computer's names from three sources: a short name for `name`, and the
 * hostname file and program for `hosts`. Each source may fail by itself and is then left out.
 * computer_name_from does the merging without reading anything itself, so it can be called with
 * fixed texts.
 */
#include "features/desktop/computer_name.hpp"

#include <mutex>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

Json ComputerName::to_json() const { return write_record(*this); }

std::optional<std::string> short_host_name(const std::string& output) {
  std::string t = process::utf8_lossy(output);
  std::string_view line = std::string_view(t).substr(0, t.find('\n'));
  line = text::trim(line);
  line = line.substr(0, line.find('.'));
  std::string kept;
  // The limit of 64 counts code points, not bytes, and control characters are dropped without
  // being counted.
  size_t i = 0, chars = 0;
  while (i < line.size() && chars < 64) {
    size_t from = i;
    char32_t c = text::next_code_point(line, i);
    if (text::is_control(c)) continue;
    kept.append(line.substr(from, i - from));
    ++chars;
  }
  // Trimmed again because a dropped control character or the cut can leave a blank at an end.
  std::string_view r = text::trim(kept);
  if (r.empty() || r.front() == '-') return std::nullopt;
  return std::string(r);
}

std::optional<std::string> host_name() {
  auto r = process::run(process::Command::argv("/bin/hostname"), {.capture_stderr = false});
  if (!r || !r->success()) return std::nullopt;
  return short_host_name(r->out);
}

ComputerName computer_name_from(const std::optional<std::string>& short_name,
                                const std::optional<std::string>& etc_hostname,
                                const std::optional<std::string>& hostname_output) {
  ComputerName out;
  if (short_name) {
    std::string_view n = text::trim(*short_name);
    if (!n.empty()) out.name = std::string(n);
  }
  // The file's name comes first, so its spelling is the one kept. "Desk.local." loses its dot,
  // then ".local", and gives "Desk"; a "desk" from the program then counts as seen. The dots go
  // first because the suffix would not match behind them.
  for (const auto& candidate : {etc_hostname, hostname_output}) {
    if (!candidate) continue;
    std::string_view c = text::trim(*candidate);
    while (c.ends_with('.')) c.remove_suffix(1);
    if (c.size() >= 6 && text::iequals_ascii(c.substr(c.size() - 6), ".local")) c.remove_suffix(6);
    c = text::trim(c);
    if (c.empty()) continue;
    bool seen = false;
    for (const auto& h : out.hosts) seen = seen || text::iequals_ascii(h, c);
    if (!seen) out.hosts.emplace_back(c);
  }
  return out;
}

ComputerName look_up_computer_name() {
  std::optional<std::string> etc;
  if (auto f = read_file("/etc/hostname"); f && text::is_valid_utf8(*f)) etc = *f;
  std::optional<std::string> prog;
  if (auto r = process::run(process::Command::argv("hostname"), {.capture_stderr = false}); r && r->success()) {
    std::string t(text::trim(process::utf8_lossy(r->out)));
    if (!t.empty()) prog = t;
  }
  return computer_name_from(host_name(), etc, prog);
}

}  // namespace ondrel
