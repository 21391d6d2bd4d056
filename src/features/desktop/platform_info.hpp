// What the page learns about this computer at start: the system, the
// processor, the file manager's name, the person's shell and the shells a
// terminal can run, and whether secrets go to a desktop keyring (they do).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/login_shells.hpp"
#include "records/record.hpp"

namespace ondrel {

template <>
struct CaseTexts<ShellKind> {
  static constexpr std::array<std::string_view, 7> texts{"zsh", "bash", "fish", "posix", "powershell", "cmd", "wsl"};
};

// One shell as the page lists it; the distribution only for WSL shells.
struct ShellView {
  std::string id;
  std::string path;
  ShellKind kind = ShellKind::posix;
  std::string name;
  std::optional<std::string> distro;

  static constexpr std::string_view record_name = "ShellView";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using S = ShellView;
    return std::tuple{required("id", &S::id), required("path", &S::path), required("kind", &S::kind),
                      required("name", &S::name), field("distro", &S::distro, Omit::when_none)};
  }
};

struct PlatformInfo {
  std::string os;
  std::string arch;
  std::string file_manager;
  ShellView shell;
  std::vector<ShellView> shells;
  bool keychain = true;

  static constexpr std::string_view record_name = "PlatformInfo";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using P = PlatformInfo;
    return std::tuple{
        required("os", &P::os),       required("arch", &P::arch),     required("fileManager", &P::file_manager),
        required("shell", &P::shell), required("shells", &P::shells), required("keychain", &P::keychain)};
  }
};

PlatformInfo platform_info(const ShellInfo& shell, const std::vector<ShellInfo>& shells);

}  // namespace ondrel
