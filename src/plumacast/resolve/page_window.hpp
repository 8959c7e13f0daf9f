#pragma once
// A page window the user may see: a hidden page window that can also be
// shown, focused and asked whether it is visible, found again by its label,
// and whose browsing profile can be cleared. The Douyin login window is
// one. Header only, like hidden_window.hpp, so the desktop layer implements
// it without linking its callers.

#include <memory>

#include "plumacast/resolve/hidden_window.hpp"

namespace plumacast::platform {

struct PageWindowSpec : HiddenWindowSpec {
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool visible = false;
};

class PageWindow : public HiddenWindow {
 public:
  virtual Status show() = 0;
  virtual Status focus() = 0;
  virtual Result<bool> visible() = 0;
  // Every kind of browsing data of the window's profile (cookies, storage,
  // cache, history…), waited for.
  virtual Status clear_browsing_data() = 0;
};

using PageWindowRef = std::shared_ptr<PageWindow>;

}  // namespace plumacast::platform
