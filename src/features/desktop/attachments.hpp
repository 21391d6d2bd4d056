// The record in which file-reading commands answer a file's content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

struct FileContent {
  std::string kind;
  std::string mime;
  std::string content;
  uint64_t size = 0;
  Json to_json() const;
};

}  // namespace ondrel
