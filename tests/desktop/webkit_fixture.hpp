#pragma once
// What the tests on the real WebKitGTK share: views that trust the loopback
// TLS fixture's certificate for the site host names it serves, the app host
// that opens real hidden windows, and a bounded wait for a condition.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/desktop/webview.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::desktop::testing {

// Lets one view's context accept the fixture's certificate for `hosts`.
// Call on the main thread; false when the certificate or the view is gone.
inline bool allow_fixture_certificate(const WebViewRef& view, const std::string& cert_file,
                                      const std::vector<std::string>& hosts) {
  GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file.c_str(), nullptr);
  WebKitWebView* v = view->impl().view_ref();
  if (cert && v)
    for (const auto& h : hosts)
      webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(v), cert,
                                                        h.c_str());
  const bool done = cert && v;
  if (v) g_object_unref(v);
  if (cert) g_object_unref(cert);
  return done;
}

// Every hidden window opened from now on trusts the fixture for `hosts`.
inline void trust_in_hidden_windows(std::string cert_file, std::vector<std::string> hosts) {
  set_hidden_view_observer(
      [cert_file = std::move(cert_file), hosts = std::move(hosts)](const WebViewRef& view) {
        (void)allow_fixture_certificate(view, cert_file, hosts);
      });
}

// The app host of a hidden-window test: its data folder and real hidden
// windows.
class HiddenWindowHost : public resolve::ResolveHost {
 public:
  explicit HiddenWindowHost(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  base::Result<resolve::HiddenWindowRef> open_hidden_window(
      const resolve::HiddenWindowSpec& spec) const override {
    return desktop::open_hidden_window(spec);
  }

 private:
  std::filesystem::path dir_;
};

// Polls `ok` every 100 ms until it holds or `limit` has passed.
template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace plumacast::desktop::testing
