#pragma once
// Hidden page windows in the harness: GTK's loop turns on the main thread
// while a command's body runs on a worker (as the program's tasks do), and
// the test servers' certificate is trusted for the named hosts in every
// hidden view. Test-only.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/resolve/hidden_window.hpp"

namespace harness {

struct WindowOptions {
  bool enabled = false;
  std::string trust_cert;                // PEM; empty: the system's trust only
  std::vector<std::string> trust_hosts;  // where the certificate is accepted
};

// Reads "--windows", "--trust-cert FILE" and "--trust-host HOST" at args[i];
// true (and i moved past the value) when it was one of them.
bool read_window_option(const std::vector<std::string>& args, std::size_t& i,
                        WindowOptions& options);

// Runs `body` with the window layer ready when the options ask for windows
// and a display can be opened; otherwise runs it alone. `body`'s code.
int run_with_windows(const WindowOptions& options, const std::function<int()>& body);

// The desktop layer's hidden window, as the program's application handle
// gives it.
plumacast::base::Result<plumacast::resolve::HiddenWindowRef> open_desktop_window(
    const plumacast::resolve::HiddenWindowSpec& spec);
bool desktop_window_open(std::string_view label);

}  // namespace harness
