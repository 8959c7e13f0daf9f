/*
 * Runs a command's body on a worker thread while the toolkit's loop holds the calling thread, and
 * passes that body's window requests on to the desktop layer. The options read from the command
 * line decide whether the toolkit is started at all and which certificate hidden views accept. The
 * view observer is set before the worker starts and cleared after the worker is joined.
 */
#include "harness/windows.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <thread>

#include "harness/commands.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"

namespace harness {

namespace {

void trust_certificate(const std::string& cert_file, const std::vector<std::string>& hosts) {
  // The observer outlives this call, so it captures its own copies of the path and the hosts.
  plumacast::desktop::set_hidden_view_observer(
      [cert_file, hosts](const plumacast::desktop::WebViewRef& view) {
        GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file.c_str(), nullptr);
        WebKitWebView* v = view->impl().view_ref();
        if (cert && v) {
          for (const std::string& host : hosts) {
            webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(v), cert,
                                                              host.c_str());
          }
        }
        if (v) g_object_unref(v);
        if (cert) g_object_unref(cert);
      });
}

}  // namespace

bool read_window_option(const std::vector<std::string>& args, std::size_t& i,
                        WindowOptions& options) {
  if (args[i] == "--windows") {
    options.enabled = true;
    return true;
  }
  // The other two options need a value; as the last argument they are not taken and i stays where
  // it is.
  if (i + 1 >= args.size()) return false;
  if (args[i] == "--trust-cert") {
    options.trust_cert = args[++i];
    return true;
  }
  if (args[i] == "--trust-host") {
    options.trust_hosts.push_back(args[++i]);
    return true;
  }
  return false;
}

int run_with_windows(const WindowOptions& options, const std::function<int()>& body) {
  if (!options.enabled || !plumacast::desktop::init_toolkit()) return body();
  if (!options.trust_cert.empty()) trust_certificate(options.trust_cert, options.trust_hosts);
  int code = kFailed;
  std::thread worker([&] {
    code = body();
    // The loop holds the calling thread, so the worker has to end it once the body has its code.
    plumacast::desktop::quit_loop(0);
  });
  plumacast::desktop::run_loop();
  // The join orders the worker's write to code before the read in the return.
  worker.join();
  plumacast::desktop::set_hidden_view_observer(nullptr);
  return code;
}

plumacast::base::Result<plumacast::resolve::HiddenWindowRef> open_desktop_window(
    const plumacast::resolve::HiddenWindowSpec& spec) {
  return plumacast::desktop::open_hidden_window(spec);
}

bool desktop_window_open(std::string_view label) {
  const auto labels = plumacast::desktop::hidden_window_labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace harness
