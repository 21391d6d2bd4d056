// What a host offers for set-up (system, disk, tools, the user's rights and
// limits) read by one short script, and the making of the application's two
// folders there (~/src and the Orchestrator's private folder).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

struct HostFacts {
  std::string user;
  std::optional<uint32_t> uid;
  bool admin = false;
  std::string kernel;
  std::string libc;
  std::optional<uint64_t> disk_free;
  std::optional<uint64_t> disk_total;
  std::optional<std::string> node;
  bool nvm = false;
  std::optional<std::string> python3;
  bool curl = false;
  std::optional<std::string> pkg;
  std::optional<bool> linger;
  std::optional<std::string> limits;
  std::string hostname;
  bool src = false;
  std::optional<std::string> orch;
  Json to_json() const;

  static constexpr std::string_view record_name = "HostFacts";
  static constexpr std::size_t array_min = 17;
  static constexpr auto fields() {
    using H = HostFacts;
    return std::tuple{required("user", &H::user),
                      required("uid", &H::uid),
                      required("admin", &H::admin),
                      required("kernel", &H::kernel),
                      required("libc", &H::libc),
                      required("disk_free", &H::disk_free),
                      required("disk_total", &H::disk_total),
                      required("node", &H::node),
                      required("nvm", &H::nvm),
                      required("python3", &H::python3),
                      required("curl", &H::curl),
                      required("pkg", &H::pkg),
                      required("linger", &H::linger),
                      required("limits", &H::limits),
                      required("hostname", &H::hostname),
                      required("src", &H::src),
                      required("orch", &H::orch)};
  }
};

// The script whose marker sections host_facts_from_output reads.
const std::string& host_facts_script();
// The facts from the script's standard output.
HostFacts host_facts_from_output(std::string_view out);
// "8 GB RAM · CPU 2s/s" from systemd's MemoryMax and CPUQuotaPerSecUSec.
std::optional<std::string> slice_limits_text(std::string_view value);

std::expected<HostFacts, std::string> host_machine_facts(const std::string& alias);
std::expected<void, std::string> host_folders_make(const std::string& alias);

}  // namespace ondrel
