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
#include "records/record.hpp"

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

  // A copy without a load that is not a finite number.
  ProbeResult written() const;
  Json to_json() const;

  static constexpr std::string_view record_name = "ProbeResult";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    using P = ProbeResult;
    return std::tuple{required("alias", &P::alias),
                      required("reachable", &P::reachable),
                      required("error", &P::error),
                      required("os", &P::os),
                      required("arch", &P::arch),
                      required("claude", &P::claude),
                      required("ondrel", &P::ondrel),
                      required("tmux", &P::tmux),
                      required("git", &P::git),
                      required("signed_in", &P::signed_in),
                      required("auth_method", &P::auth_method),
                      required("cpus", &P::cpus),
                      required("load", &P::load),
                      required("mem_total", &P::mem_total),
                      required("mem_available", &P::mem_available),
                      required("home", &P::home),
                      required("ms", &P::ms),
                      required("ready", &P::ready),
                      required("governor", &P::governor),
                      required("survives", &P::survives),
                      required("daemon", &P::daemon),
                      required("orch", &P::orch),
                      required("agents", &P::agents)};
  }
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
