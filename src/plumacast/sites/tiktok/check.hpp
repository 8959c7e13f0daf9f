#pragma once
// The TikTok live check: the shared public channel with its cool-down, the
// checked requests and stream probes, and the decision, which declares a
// room offline only after two explicit offline observations at least 5 s
// apart on the same line.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/sites/tiktok/page.hpp"

namespace plumacast::sites::tiktok {

template <class T>
using TikTokResult = std::expected<T, TikTokFailure>;

using SharedClient = std::shared_ptr<const resolve::net::HttpClient>;

inline constexpr auto kCoolDown = std::chrono::seconds(60);
inline constexpr auto kCheckLimit = std::chrono::seconds(35);
inline constexpr std::string_view kBusyText = "TK检测暂未确认：TK 检测通道忙，后台稍后重试";
inline constexpr std::string_view kTimeoutText =
    "TK 本次检测超时，已结束请求；登录不能解决网络连接不通，请检查 TK 线路或“设置 → HTTP 代理”";
inline constexpr std::string_view kPendingOfflineText =
    "TK检测暂未确认：已收到一次明确未开播状态，等待下一次确认；不立即结束续录";

// The public client for this proxy text, shared by every check while the
// text stays the same; fails with the cool-down text while it runs.
TikTokResult<SharedClient> anonymous_client(std::string_view proxy, os::Clock& clock);
// A client of the same configuration that sends the saved session's
// cookies; built for each authorised check, never cached.
TikTokResult<SharedClient> authorized_client(std::string_view proxy,
                                             std::shared_ptr<resolve::net::CookieJar> cookies);
// Starts the 60 s cool-down when the cached client was built with `proxy`.
void start_cool_down(std::string_view proxy, os::Clock& clock);

struct ProbeRequest {
  std::string address;
  TikTokRequestKind kind = TikTokRequestKind::page;
  SharedClient client;
  const model::Settings* settings = nullptr;  // ffmpeg_path of the video probe
  std::string proxy;                          // the line's proxy, for ffmpeg
  bool video_check = false;
  std::stop_token stop;
};
// The body of a page or API, or the empty text for a live source that
// delivers media (with the video check: a real video frame).
TikTokResult<std::string> probe_stream(const ProbeRequest& request);

struct CheckInput {
  SharedClient client;
  std::string unique_id;
  std::string live_url;
  // A share link's room (unique_id empty): only its room-info call is
  // asked, and the streamer is the owner that call names.
  std::string room_id;
  const model::Settings* settings = nullptr;
  std::string proxy;
  std::string quality;
  bool video_check = true;
  std::stop_token stop;
  // The clock of the registry's ages.
  os::Clock* clock = &os::real_clock();
};
struct CheckSuccess {
  TikTokPageState state;
  std::string stream_url;  // empty when offline
  std::string unique_id;   // the streamer the check read (a share room's owner)
};
TikTokResult<CheckSuccess> check_room(const CheckInput& input);

// The check over the saved login, installed at start-up by the login
// records (it builds its own client from the session and runs check_room
// on it). Answers none when no login is saved for the input's proxy: the
// public outcome then stands, so until it is installed nothing changes.
// `authorised_success` is set when it produced a live result with a stream.
using AuthorizedCheck = std::function<std::optional<TikTokResult<CheckSuccess>>(
    const CheckInput& input, bool& authorised_success)>;
void install_authorized_check(AuthorizedCheck check);

// True when the observation may be reported: a live one always, an offline
// one once it follows another offline one of the same key by 5 s or more.
bool confirm_state(const std::string& key, bool live, os::SteadyTime now);
void forget_confirmation(const std::string& key);

// The whole check of one TikTok room, as the dispatcher runs it.
base::Result<model::ResolveResult> resolve_room(const model::Room& room,
                                                const model::Settings& settings,
                                                os::Clock& clock = os::real_clock(),
                                                std::stop_token stop = {});

}  // namespace plumacast::sites::tiktok
