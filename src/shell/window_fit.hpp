// The arithmetic of fitting the main window on its monitor: a window larger
// than the room its frame leaves is shrunk to fit and centred; one that fits
// is left alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace ondrel::shell {

struct PixelSize {
  uint32_t width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The frame's share of the outer size (with the frame and title bar) beyond
// the inner one (the content); none where the outer size is the smaller.
inline PixelSize frame_size(PixelSize inner, PixelSize outer) {
  return {outer.width > inner.width ? outer.width - inner.width : 0,
          outer.height > inner.height ? outer.height - inner.height : 0};
}

// The new inner size, or none when the window is to stay as it is (it fits,
// or the monitor leaves no room beside the frame).
inline std::optional<PixelSize> fitted_inner_size(PixelSize monitor, PixelSize inner, PixelSize outer) {
  const PixelSize frame = frame_size(inner, outer);
  if (monitor.width <= frame.width || monitor.height <= frame.height) return std::nullopt;
  const uint32_t room_w = monitor.width - frame.width, room_h = monitor.height - frame.height;
  if (inner.width <= room_w && inner.height <= room_h) return std::nullopt;
  return PixelSize{std::min(inner.width, room_w), std::min(inner.height, room_h)};
}

// Where the framed window's top-left corner goes, from the monitor's own, so
// that the window with its frame stands in the middle of the monitor.
inline PixelSize centred_offset(PixelSize monitor, PixelSize frame, PixelSize inner) {
  const uint32_t w = frame.width + inner.width, h = frame.height + inner.height;
  return {monitor.width > w ? (monitor.width - w) / 2 : 0, monitor.height > h ? (monitor.height - h) / 2 : 0};
}

// The fit is asked for before the window shows, but only the shown window
// has the frame the desktop puts around it: the fit runs once, at whichever
// of the two comes last.
class FitOnFraming {
 public:
  // The fit is asked for; true when it is to run now.
  bool ask() {
    asked_ = true;
    return take();
  }
  // The desktop mapped the window with its frame; true when the fit is to run now.
  bool framed() {
    framed_ = true;
    return take();
  }

 private:
  bool take() {
    if (!asked_ || !framed_ || done_) return false;
    done_ = true;
    return true;
  }
  bool asked_ = false, framed_ = false, done_ = false;
};

}  // namespace ondrel::shell
