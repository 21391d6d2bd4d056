// One MCP server's definition in the common shape every agent program's
// entry is read into: how it is reached, and what it is started or called
// with.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ondrel::plugins {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ServerSpec {
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  Pairs env;
  Pairs headers;
};

}  // namespace ondrel::plugins
