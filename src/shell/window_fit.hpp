// The arithmetic of fitting the main window on its monitor before it shows:
// a window larger than the room its frame leaves is shrunk to fit; one that
// fits is left alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace ondrel::shell {

struct PixelSize {
  uint32_t width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The new inner size, or none when the window is to stay as it is (it fits,
// or the monitor leaves no room beside the frame).
inline std::optional<PixelSize> fitted_inner_size(PixelSize monitor, PixelSize inner, PixelSize outer) {
  const uint32_t frame_w = outer.width > inner.width ? outer.width - inner.width : 0;
  const uint32_t frame_h = outer.height > inner.height ? outer.height - inner.height : 0;
  if (monitor.width <= frame_w || monitor.height <= frame_h) return std::nullopt;
  const uint32_t room_w = monitor.width - frame_w, room_h = monitor.height - frame_h;
  if (inner.width <= room_w && inner.height <= room_h) return std::nullopt;
  return PixelSize{std::min(inner.width, room_w), std::min(inner.height, room_h)};
}

}  // namespace ondrel::shell
