#pragma once
// The two kinds of hidden page window of the live checks: the Douyin window
// (account search, share pages, homepage probe), handed to its caller, and
// the Kuaishou probe, which runs one page check and closes its window.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/resolve/hidden_window.hpp"
#include "plumacast/resolve/host.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve {

inline constexpr std::string_view kDouyinWindowLabelPrefix = "douyin-resolver-";
inline constexpr std::string_view kKuaishouWindowLabelPrefix = "kuaishou-resolver-";
inline constexpr std::string_view kDouyinWebviewFolder = "douyin-webview-profile";
inline constexpr std::string_view kKuaishouWebviewFolder = "kuaishou-webview-profile";
inline constexpr std::string_view kKuaishouProbeTitle = "泰萨直播录屏 · 快手检测";
inline constexpr std::string_view kDouyinWindowCreateFailedText = "抖音 WebView2 解析窗口创建失败";
inline constexpr std::string_view kKuaishouBadAddressText = "快手直播间地址无法用于浏览器检测";
inline constexpr std::string_view kKuaishouForeignAddressText = "快手直播间地址不在允许域名内";
inline constexpr std::string_view kKuaishouBadProxyText = "快手浏览器检测代理地址无效";
inline constexpr std::string_view kKuaishouWindowCreateFailedText =
    "快手 WebView2 检测窗口创建失败";
inline constexpr std::string_view kKuaishouProbeTimeoutText = "快手浏览器检测连接超时，将继续重试";
inline constexpr std::string_view kProbeStoppedText = "直播检测已取消";
inline constexpr std::chrono::seconds kKuaishouProbeLimit{20};

// Sets every video and audio element muted with volume 0 at once, after
// every change of the element tree and every 500 ms.
std::string muting_script(bool also_on_dom_content_loaded);

// A fresh label: the prefix and the 32 hexadecimal digits of a new UUID.
std::string probe_window_label(std::string_view prefix);

// `douyin-webview-profile`, or its subfolder named by the SHA-256 of the
// trimmed proxy text when that is not blank.
std::filesystem::path douyin_webview_folder(const std::filesystem::path& app_data,
                                            std::string_view proxy);

// Returns the window to its caller, who closes it (through the probe-window
// guard). The proxy must pass douyin_assist_proxy_check.
base::Result<HiddenWindowRef> douyin_webview_window(const ResolveHost& app, const url::Url& first,
                                                    std::string_view title, std::string_view proxy);

// The page check run inside the Kuaishou probe window; it should end soon
// after its stop token is requested.
using KuaishouPageCheck =
    std::function<base::Result<model::ResolveResult>(HiddenWindow& window, std::stop_token stop)>;

// Opens the window on `page`, runs `check` in it for at most 20 s and closes
// the window on every way out.
base::Result<model::ResolveResult> kuaishou_webview_probe(
    const std::optional<std::filesystem::path>& data_dir, const ResolveHost& app,
    std::string_view page, const KuaishouPageCheck& check, std::string_view proxy,
    std::stop_token stop = {});

}  // namespace plumacast::resolve
