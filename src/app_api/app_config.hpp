// The application's fixed configuration and the context the desktop shell is
// built from: identity, the one main window, package information, the
// default window icon, and the embedded assets.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/assets.hpp"
#include "base/json_read.hpp"
#include "base/places.hpp"

namespace ondrel {

inline constexpr std::string_view kProductName = "Ondrel";
// The application's own version text (a build setting; see app_version.cpp).
std::string_view app_version();
inline constexpr std::string_view kPackageName = "ondrel-workspace";
inline constexpr std::string_view kPackageDescription = "Ondrel \u2014 run ten agents, stay focused on one thing";

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title = "Ondrel Code";
  double width = 1480, height = 920;
  double min_width = 360, min_height = 480;
  bool visible = false;
  std::array<uint8_t, 4> background{14, 14, 11, 255};
  std::string additional_browser_args =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp";
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct AppConfig {
  std::string identifier{kAppIdentifier};
  std::string product_name{kProductName};
  std::string version{app_version()};
  WindowConfig main_window;
  std::string dev_url = "http://127.0.0.1:1420/";
  std::string frontend_dist = "../dist";
  std::array<std::string_view, 5> icons{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.png"};
  // Settings of the update plug-in: {"updater": {"endpoints": [...], "pubkey": "..."}}.
  Json plugins;
};

struct PackageInfo {
  std::string name{kProductName};
  SemVer version;
  std::string authors;
  std::string description{kPackageDescription};
  std::string crate_name{kPackageName};
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  // 32 x 32 RGBA, rows top to bottom.
  std::span<const uint8_t> window_icon;
  std::span<const EmbeddedAsset> assets;
};

// Parses "major.minor.patch[-pre][+build]".
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// The update feed address and key; build settings, not secrets.
std::string_view update_endpoint();
std::string_view update_pubkey();

AppContext generate_app_context(std::span<const EmbeddedAsset> assets);

// The 32 x 32 default window icon (generated at build time from the icon).
std::span<const uint8_t> default_window_icon();

}  // namespace ondrel
