// The fixed set of command names the page may call.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ondrel {

enum class CommandKind { Sync, Async };

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::string_view owner;  // the folder that registers it (features/<owner>, or "shell")
};

inline constexpr size_t kCommandCount = 396;

// Sorted by name.
const std::array<CommandSpec, kCommandCount>& command_table();

// The table row of a name, matched exactly.
std::optional<CommandSpec> find_command_spec(std::string_view name);

}  // namespace ondrel
