// A host's session of the host file service as the service's state, its
// client and their users share it: the command that makes the session's
// child on the host and the step run there before it starts (HostFileService
// takes both), the session, its replies, and the host's link record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "records/record.hpp"

namespace ondrel {

// How a session's child is made from the host and the remote command line
// (HostFileService takes one; an empty one is ssh over the host's shared
// connection). Tests put a local shell in its place.
using HostfsTransport = std::function<process::Command(const std::string& host, const std::string& remote_line)>;
// What must be done on a host before the service starts there; an error
// sentence stops the start (HostFileService::set_preparation_step).
using HostPreparationStep = std::function<std::optional<std::string>(const std::string& host)>;

class HostfsSession;
using HostfsSessionPtr = std::shared_ptr<HostfsSession>;

struct HostfsReply {
  Json head;
  std::string body;
};

struct HostLink {
  bool up = false;
  bool reconnecting = false;
  std::optional<std::string> error;
  uint64_t since_ms = 0;
  std::optional<uint64_t> rtt_ms;
  std::optional<std::string> home;

  static constexpr std::string_view record_name = "HostLink";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    return std::tuple{required("up", &HostLink::up),         required("reconnecting", &HostLink::reconnecting),
                      required("error", &HostLink::error),   required("since_ms", &HostLink::since_ms),
                      required("rtt_ms", &HostLink::rtt_ms), required("home", &HostLink::home)};
  }
};

}  // namespace ondrel
