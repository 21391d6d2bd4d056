// This computer's names: the short host name and the host names under which
// it may appear elsewhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

class Dispatcher;

// The short host name from "/bin/hostname": first line, cut at the first
// ".", control characters removed, at most 64 characters; none when empty
// or beginning with "-".
std::optional<std::string> host_name();
std::optional<std::string> short_host_name(const std::string& hostname_output);

struct ComputerName {
  std::optional<std::string> name;
  std::vector<std::string> hosts;
  Json to_json() const;

  static constexpr std::string_view record_name = "ComputerName";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("name", &ComputerName::name), required("hosts", &ComputerName::hosts)};
  }
};

// The record from its sources (each absent when it gave nothing).
ComputerName computer_name_from(const std::optional<std::string>& short_name,
                                const std::optional<std::string>& etc_hostname,
                                const std::optional<std::string>& hostname_output);

// The record of this computer, looked up from its name sources.
ComputerName look_up_computer_name();

}  // namespace ondrel
