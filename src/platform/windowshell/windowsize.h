// The main window's size: the usable work area in 96-dpi units, capped at 1720 by 940 so the window fills a small
// screen and stops at a comfortable size on a large one. A work area that cannot be read (0 by 0) gives the cap.
#pragma once

namespace quillomar::windowshell {

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

inline constexpr int kMaxWindowWidth = 1720;
inline constexpr int kMaxWindowHeight = 940;
inline constexpr int kMinWindowWidth = 390;
inline constexpr int kMinWindowHeight = 420;

// Device pixels at `dpi` dots per inch to 96-dpi units, truncating; a dpi of 0 reads as 96.
WindowSize WorkAreaIn96Dpi(int width_px, int height_px, int dpi);
// The window size for a work area in 96-dpi units.
WindowSize MainWindowSize(WindowSize usable);

}  // namespace quillomar::windowshell
