// An agent driver that does nothing and answers every call with success:
// tests override the calls they look at.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "features/agents/drivers.hpp"

namespace ondrel::testing {

struct IdleDriver : AgentDriver {
  std::string driver_name;
  explicit IdleDriver(std::string name) : driver_name(std::move(name)) {}
  std::string name() const override { return driver_name; }
  std::expected<AgentStartResult, std::string> start(const AgentStartRequest&) override { return AgentStartResult{}; }
  std::expected<void, Failure> prompt(const std::string&, const std::string&,
                                      const std::vector<std::string>&) override {
    return {};
  }
  std::expected<void, std::string> respond(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  std::expected<void, std::string> cancel(const std::string&) override { return {}; }
  std::expected<void, std::string> set_mode(const std::string&, const std::string&) override { return {}; }
  void stop(const std::string&) override {}
};

}  // namespace ondrel::testing
