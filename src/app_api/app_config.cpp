/*
 * Parses version text strictly and assembles the application context from the update source, the
 * embedded assets and the package version.
 */
#include "app_api/app_config.hpp"

#include <charconv>

namespace ondrel {

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  // Build text is cut off first, so a dash inside it is not taken for a pre-release: "1.2.3+a-b"
  // has build "a-b" and no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view piece = i < 2 ? text.substr(0, dot) : text;
    // Refuses empty pieces, missing dots and leading zeros: "1.2" and "1.02.3" fail, "1.0.3"
    // passes.
    if (piece.empty() || (i < 2 && dot == std::string_view::npos) || (piece.size() > 1 && piece[0] == '0'))
      return std::unexpected("unexpected version text: " + std::string(piece));
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    if (ec != std::errc() || p != piece.data() + piece.size())
      return std::unexpected("unexpected version text: " + std::string(piece));
    if (i < 2) text = text.substr(dot + 1);
  }
  return v;
}

AppContext generate_app_context(std::span<const EmbeddedAsset> assets) {
  AppContext ctx;
  ctx.config.plugins = Json::object();
  ctx.config.plugins["updater"] = Json::object();
  ctx.config.plugins["updater"]["endpoints"] = Json::array({std::string(update_endpoint())});
  ctx.config.plugins["updater"]["pubkey"] = std::string(update_pubkey());
  ctx.assets = assets;
  ctx.package.version = parse_semver(app_version()).value_or(SemVer{});
  ctx.window_icon = default_window_icon();
  return ctx;
}

}  // namespace ondrel
