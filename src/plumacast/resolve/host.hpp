#pragma once
// What the live checks need of the running application. The desktop shell's
// application handle is one; tests and the harness bring their own.

#include <filesystem>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/resolve/hidden_window.hpp"

namespace plumacast::resolve {

class ResolveHost {
 public:
  virtual ~ResolveHost() = default;
  // The application data folder (the probe windows keep their web data
  // below it).
  virtual std::filesystem::path app_data_dir() const = 0;
  // Builds a hidden page window (any thread but the window toolkit's). A
  // host without a display has none to give.
  virtual base::Result<HiddenWindowRef> open_hidden_window(const HiddenWindowSpec& /*spec*/) const {
    return base::fail("当前运行环境没有界面窗口，无法创建网页检测窗口");
  }
  // Whether a hidden page window with this label is open now.
  virtual bool hidden_window_open(std::string_view /*label*/) const { return false; }
};

}  // namespace plumacast::resolve
