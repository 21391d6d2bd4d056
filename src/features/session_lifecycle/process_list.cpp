/*
 * Reads process ids and their parents from ps, either as a map or as the tree below one root. Both
 * ways share one runner that turns failure into empty text, so callers get no error to handle.
 */
#include "features/session_lifecycle/process_list.hpp"

#include <chrono>
#include <mutex>

#include "base/process.hpp"
#include "base/ps_lines.hpp"
#include "features/session_lifecycle/host_scripts.hpp"
#include "features/term_agent/term_agent.hpp"

namespace ondrel::lifecycle {

namespace {

constexpr auto kPsLimit = std::chrono::seconds(5);

// Only a run without a result gives empty text; the exit status is not looked at.
std::string ps_output(const char* program, std::vector<std::string> args) {
  auto run = process::run_with_timeout(process::Command::argv(program, std::move(args)), kPsLimit);
  return run ? process::utf8_lossy(run->out) : std::string();
}

}  // namespace

std::map<uint32_t, uint32_t> parse_process_parents(std::string_view ps_text) {
  std::map<uint32_t, uint32_t> parents;
  // Lines that are not a number pair are skipped.
  for (auto line : answer_lines(ps_text))
    if (auto ids = parse_number_pair_line(line)) parents[ids->first] = ids->second;
  return parents;
}

std::map<uint32_t, uint32_t> read_process_parents() {
  return parse_process_parents(ps_output("/bin/ps", {"-axo", "pid=,ppid="}));
}

std::vector<uint32_t> list_process_tree(uint32_t root) {
  return parse_process_table(root, ps_output("ps", {"-A", "-o", "pid=,ppid="}));
}

}  // namespace ondrel::lifecycle
