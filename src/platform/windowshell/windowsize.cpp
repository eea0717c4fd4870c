#include "platform/windowshell/windowsize.h"

namespace quillomar::windowshell {

WindowSize WorkAreaIn96Dpi(int width_px, int height_px, int dpi) {
  if (dpi <= 0) dpi = 96;
  if (width_px <= 0 || height_px <= 0) return {};
  return {static_cast<int>(static_cast<long long>(width_px) * 96 / dpi),
          static_cast<int>(static_cast<long long>(height_px) * 96 / dpi)};
}

WindowSize MainWindowSize(WindowSize usable) {
  WindowSize out;
  out.width = usable.width >= 1 && usable.width < kMaxWindowWidth ? usable.width : kMaxWindowWidth;
  out.height = usable.height >= 1 && usable.height < kMaxWindowHeight ? usable.height : kMaxWindowHeight;
  return out;
}

}  // namespace quillomar::windowshell
