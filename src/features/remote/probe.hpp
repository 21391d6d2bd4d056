// Probing a host: one script over the shared connection tells what the host
// offers to agent sessions; the answer is cached per alias.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/remote/host_script.hpp"

namespace ondrel {

class Dispatcher;

struct ProbeResult {
  std::string alias;
  bool reachable = false;
  std::optional<std::string> error;
  std::optional<std::string> os, arch, claude, ondrel, tmux, git;
  std::string signed_in = "unknown";
  std::optional<std::string> auth_method;
  std::optional<uint32_t> cpus;
  std::optional<double> load;
  std::optional<uint64_t> mem_total, mem_available;
  std::optional<std::string> home;
  uint64_t ms = 0;
  bool ready = false;
  bool governor = false;
  bool survives = false;
  bool daemon = false;
  std::optional<std::string> orch;
  std::optional<std::vector<std::string>> agents;

  Json to_json() const;
};

// The agent ids whose programs are lines of the probe's "agents" text.
std::vector<std::string> probe_agent_names(std::string_view text);

// The whole probe script.
const std::string& probe_script();

// Fills the members read from a reachable host's output, and `ready`.
void read_probe_output(ProbeResult& result, const MarkerSections& sections);

// Probes the host (two attempts when ssh itself fails) and caches the
// answer. Never fails. Blocking.
ProbeResult probe_host(const std::string& alias);

// The cached answer when younger than `max_age`.
std::optional<ProbeResult> probe_cache_get(const std::string& alias, std::chrono::nanoseconds max_age);

}  // namespace ondrel
