/*
 * Copies the given shells into the page's record, in the order they come, and fills in fixed texts
 * for system and file manager.
 */
#include "features/desktop/platform_info.hpp"

namespace ondrel {

namespace {

ShellView shell_view(const ShellInfo& s) { return {s.id, s.path, s.kind, s.name, s.distro}; }

}  // namespace

PlatformInfo platform_info(const ShellInfo& shell, const std::vector<ShellInfo>& shells) {
  PlatformInfo out{"linux", std::string(arch_name()), "Files", shell_view(shell), {}, true};
  for (const auto& s : shells) out.shells.push_back(shell_view(s));
  return out;
}

}  // namespace ondrel
