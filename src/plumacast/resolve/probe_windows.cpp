/*
 * Builds the settings of a hidden page window, opens it through the host and mutes it, with
 * navigation held to one site's https addresses. Both openers go in the same order: input and data
 * folder first, then the window, so a refusal before opening leaves nothing to close. The Douyin
 * opener returns the live window and with it the duty to close. The Kuaishou probe keeps its
 * window, runs the given check on a worker thread against a time limit, and closes the window only
 * after that thread has ended.
 */
#include "plumacast/resolve/probe_windows.hpp"

#include <system_error>
#include <thread>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/os/future.hpp"
#include "plumacast/resolve/assist_proxy.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/probe_window.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve {

namespace {

constexpr int kDouyinWidth = 860, kDouyinHeight = 640;
constexpr int kKuaishouWidth = 800, kKuaishouHeight = 600;
constexpr std::string_view kEdgeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/145.0.0.0 Safari/537.36 Edg/145.0.0.0";

base::Status make_folder(const std::filesystem::path& dir) {
  // With the error code, a file system failure comes back as a value instead of an exception; a
  // folder that already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("无法创建网页数据目录 " + dir.string() + "：" + ec.message());
  return {};
}

// Applies a site rule to a navigation target; text that does not parse as a URL is refused.
bool allowed(std::string_view uri, bool (*rule)(const url::Url&)) {
  auto u = url::Url::parse(uri);
  return u && rule(*u);
}

}  // namespace

std::string muting_script(bool also_on_dom_content_loaded) {
  // A document-start script can run before the root element exists, and observing a null node
  // throws, so watch retries with a zero timeout until there is something to observe.
  std::string script = R"JS((function () {
  var mute = function () {
    var items = document.querySelectorAll('video, audio');
    for (var i = 0; i < items.length; i++) {
      try { items[i].muted = true; items[i].volume = 0; } catch (e) {}
    }
  };
  mute();
  var watch = function () {
    if (!document.documentElement) { setTimeout(watch, 0); return; }
    new MutationObserver(mute).observe(document.documentElement, {childList: true, subtree: true});
  };
  watch();
  setInterval(mute, 500);
)JS";
  // The listener must go in before the closing line, because mute is local to the script's
  // function.
  if (also_on_dom_content_loaded)
    script += "  document.addEventListener('DOMContentLoaded', mute);\n";
  script += "})();";
  return script;
}

std::string probe_window_label(std::string_view prefix) {
  std::string label(prefix);
  for (char c : base::ids::new_uuid_v4()) {
    if (c != '-') label += c;
  }
  return label;
}

std::filesystem::path douyin_webview_folder(const std::filesystem::path& app_data,
                                            std::string_view proxy) {
  auto folder = app_data / kDouyinWebviewFolder;
  const auto trimmed = base::text::trim(proxy);
  // Hashing gives a valid folder name whatever characters the proxy text holds. The text is hashed
  // as written, so two spellings of one proxy get two folders.
  if (!trimmed.empty()) folder /= text::sha256_hex(trimmed);
  return folder;
}

base::Result<HiddenWindowRef> douyin_webview_window(const ResolveHost& app, const url::Url& first,
                                                    std::string_view title,
                                                    std::string_view proxy) {
  const auto app_data = app.app_data_dir();
  if (app_data.empty()) return base::fail("无法确定应用数据目录");
  const auto folder = douyin_webview_folder(app_data, proxy);
  if (auto made = make_folder(folder); !made) return base::fail(made.error());

  HiddenWindowSpec spec;
  spec.label = probe_window_label(kDouyinWindowLabelPrefix);
  spec.title = std::string(title);
  spec.width = kDouyinWidth;
  spec.height = kDouyinHeight;
  spec.data_dir = folder;
  spec.first_uri = first.serialize();
  spec.allow_navigation = [](std::string_view uri) { return allowed(uri, is_douyin_https_url); };
  spec.document_start_scripts.push_back(muting_script(false));

  // Checked before the window opens, so a refused proxy needs no clean-up. A check that passes
  // without a URL leaves spec.proxy at its default.
  auto checked = douyin_assist_proxy_check(proxy);
  if (!checked) return base::fail(checked.error());
  if (*checked) spec.proxy = (*checked)->serialize();

  auto window = app.open_hidden_window(spec);
  if (!window) {
    return base::fail(std::string(kDouyinWindowCreateFailedText) + "：" + window.error().message);
  }
  (void)(*window)->disable_context_menu();
  // A window that cannot be muted is not handed out: the local guard closes it as this branch
  // returns. On success no guard remains, and closing is up to the caller.
  if (auto muted = (*window)->set_muted(true); !muted) {
    ProbeWindowGuard guard([w = *window] { w->close(); });
    return base::fail(muted.error());
  }
  return *window;
}

base::Result<model::ResolveResult> kuaishou_webview_probe(
    const std::optional<std::filesystem::path>& data_dir, const ResolveHost& app,
    std::string_view page, const KuaishouPageCheck& check, std::string_view proxy,
    std::stop_token stop) {
  auto address = url::Url::parse(base::text::trim(page));
  if (!address) return base::fail(std::string(kKuaishouBadAddressText));
  // The first address must pass the same rule that later limits navigation.
  if (!is_kuaishou_https_url(*address)) return base::fail(std::string(kKuaishouForeignAddressText));

  const auto app_data = app.app_data_dir();
  if (app_data.empty()) return base::fail("无法确定应用数据目录");
  // A given data_dir is used as it stands; otherwise the probe uses its own folder under the
  // application data.
  const auto folder = data_dir ? *data_dir : app_data / kKuaishouWebviewFolder;
  if (auto made = make_folder(folder); !made) return base::fail(made.error());

  HiddenWindowSpec spec;
  spec.label = probe_window_label(kKuaishouWindowLabelPrefix);
  spec.title = std::string(kKuaishouProbeTitle);
  spec.width = kKuaishouWidth;
  spec.height = kKuaishouHeight;
  spec.data_dir = folder;
  spec.first_uri = address->serialize();
  spec.allow_navigation = [](std::string_view uri) { return allowed(uri, is_kuaishou_https_url); };
  spec.document_start_scripts.push_back(muting_script(true));
  const auto trimmed = base::text::trim(proxy);
  if (data_dir) {
    // The verified profile: its session is in the folder's cookie store,
    // and the window uses exactly the proxy the session was confirmed on.
    spec.user_agent = std::string(kEdgeUserAgent);
    spec.refuse_new_windows = true;
    // Set explicitly to empty here; a proxy that is not blank replaces it below.
    spec.proxy = std::string();
  }
  if (!trimmed.empty()) {
    auto parsed = url::Url::parse(trimmed);
    if (!parsed) return base::fail(std::string(kKuaishouBadProxyText));
    spec.proxy = parsed->serialize();
  }
  // Windows on one folder take turns; the wait counts against the probe's
  // own limit.
  const auto started = std::chrono::steady_clock::now();
  spec.folder_wait = kKuaishouProbeLimit;

  auto window = app.open_hidden_window(spec);
  if (!window) {
    return base::fail(std::string(kKuaishouWindowCreateFailedText) + "：" + window.error().message);
  }
  // From here each return closes the window through the guard. It is declared before the worker,
  // so if the stack unwinds, the worker is joined first and the window closed after.
  ProbeWindowGuard guard([w = *window] { w->close(); });
  (void)(*window)->disable_context_menu();
  if (auto muted = (*window)->set_muted(true); !muted) return base::fail(muted.error());
  if (auto running = (*window)->keep_running(); !running) return base::fail(running.error());

  // The check runs beside this wait so the 20 s hold however it behaves; a
  // check past its time is asked to stop and awaited before the window goes.
  std::stop_source check_stop;
  auto [promise, future] = os::one_shot<base::Result<model::ResolveResult>>();
  std::jthread worker(
      [&check, w = *window, p = std::move(promise), token = check_stop.get_token()]() mutable {
        // An exception leaving a thread function ends the program, so a standard exception from
        // the check becomes an ordinary failed result.
        try {
          p.set_value(check(*w, token));
        } catch (const std::exception& e) {
          p.set_value(base::fail(std::string("快手浏览器检测失败：") + e.what()));
        }
      });
  // Time spent opening the window is taken off the limit: after 6 s of opening, 14 s are left for
  // the check. After 25 s the difference is -5 s, which the max below turns into 0.
  const auto left = kKuaishouProbeLimit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started);
  auto answer = future.get_for(std::max(left, std::chrono::milliseconds(0)), stop);
  // The order matters: request the stop, join, then close. The worker borrows check by reference
  // and uses the window, so neither may go before it ends. A check that is slow to heed its token
  // therefore delays the return past the limit, and its late result is not used.
  check_stop.request_stop();
  worker.join();
  guard.close();
  // The check's own result, success or failure, passes through unchanged; only errors of the wait
  // itself are translated below.
  if (answer) return std::move(*answer);
  if (answer.error() == os::FutureError::stopped) return base::fail(std::string(kProbeStoppedText));
  if (answer.error() == os::FutureError::timed_out)
    return base::fail(std::string(kKuaishouProbeTimeoutText));
  return base::fail("快手浏览器检测没有返回结果");
}

}  // namespace plumacast::resolve
