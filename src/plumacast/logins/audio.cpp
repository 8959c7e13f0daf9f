/*
 * Opens and closes the one window that plays a recording room's sound. A start takes the page
 * address from the active recording, or the room's stored source when that is blank, checks it
 * against the room's platform, resolves the proxy and only then touches the listener slot. The
 * slot in the core holds the room id, label and window of the current listener, and its mutex
 * makes starts take turns. An injected script picks the audible element in the page, and a stop
 * closes through the same core state.
 */
#include "plumacast/logins/audio.hpp"

#include <cstdlib>
#include <system_error>

#include "plumacast/base/text.hpp"
#include "plumacast/core/audio_slot.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/os/cache_folder.hpp"
#include "plumacast/resolve/page_cache.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::logins {

namespace {

constexpr const char* kAppId = "com.plumacast.desktop";
constexpr int kWidth = 480, kHeight = 320;
// Plain recording; 3 (recovery), 4 (disk switch) and the stop phases are not.
constexpr std::uint8_t kPlainPhase = 0;

// The recording's live page address, when the room records in its plain phase.
base::Result<std::string> plain_recording_page(core::CoreState& core, const std::string& room_id) {
  // The exit flag and the recording are both read under this lock, and the address is returned as
  // a copy, so the caller needs neither the lock nor the recording afterwards.
  std::lock_guard lock(core.active_recordings.mutex);
  if (core.exiting.load()) return base::fail(std::string(kNotRecordingText));
  auto it = core.active_recordings.value.find(room_id);
  // A null entry counts as not recording, as does any stop phase other than 0.
  if (it == core.active_recordings.value.end() || !it->second ||
      it->second->stop_phase.load() != kPlainPhase) {
    return base::fail(std::string(kNotRecordingText));
  }
  return it->second->page_url;
}

base::Result<model::Room> read_room(core::CoreState& core, const std::string& room_id) {
  // The store lock ends with this function, so start_audio_listener can lock the store again for
  // the settings and the log.
  auto db = core.store.lock();
  auto room = store::get_room(*db, room_id);
  if (!room) return std::unexpected(room.error());
  if (!*room) return base::fail(std::string(kRoomMissingText));
  return std::move(**room);
}

// The window's proxy: the trimmed setting, or explicitly none, so the page
// never goes out on another route than the rest of the program.
base::Result<std::string> window_proxy(core::CoreState& core) {
  std::string proxy;
  {
    auto db = core.store.lock();
    auto settings = store::load_settings(*db);
    if (!settings) return std::unexpected(settings.error());
    proxy = std::string(base::text::trim(settings->proxy));
  }
  // A blank setting gives an empty string, not an error: \"  \" is trimmed to \"\" and returned
  // before the parser could reject it.
  if (proxy.empty()) return proxy;
  auto parsed = resolve::url::Url::parse(proxy);
  if (!parsed || !parsed->host() || parsed->host()->empty())
    return base::fail(std::string(kBadProxyText));
  // The parsed form is passed on instead of the typed text, so the window gets an address that is
  // known to have a host.
  return parsed->serialize();
}

}  // namespace

base::Result<std::filesystem::path> local_app_data_dir() {
  auto folder = os::user_cache_folder();
  if (!folder) return base::fail(std::string(kNoLocalFolderText));
  return *folder / kAppId;
}

base::Result<std::filesystem::path> listener_profile_dir() {
  auto local = local_app_data_dir();
  if (!local) return std::unexpected(local.error());
  return *local / kListenerFolder;
}

// The flag on window makes a second run in the same document do nothing, so timers and observers
// do not pile up. The best area starts at -1 so that an element of size 0 can still be chosen, and
// the strict comparison keeps the first of two equals: 1280x720 (921600) beats 320x180 (57600). At
// document start the root element may not exist yet, so watch retries until it can be observed. A
// rejected play() is swallowed, and the next selection tries again.
std::string listener_script() {
  return R"JS((function () {
  if (window.__REVUZOZ_AUDIO_LISTENER__) return;
  window.__REVUZOZ_AUDIO_LISTENER__ = true;
  var area = function (el) {
    var r = el.getBoundingClientRect();
    return r.width * r.height;
  };
  var largest = function (items) {
    var best = null, bestArea = -1;
    for (var i = 0; i < items.length; i++) {
      var a = area(items[i]);
      if (a > bestArea) { best = items[i]; bestArea = a; }
    }
    return best;
  };
  var select = function () {
    var items = document.querySelectorAll('video, audio');
    if (!items.length) return;
    var videos = document.querySelectorAll('video');
    var target = largest(videos.length ? videos : items);
    for (var i = 0; i < items.length; i++) {
      if (items[i] !== target) {
        try { items[i].muted = true; } catch (e) {}
      }
    }
    try {
      target.muted = false;
      target.volume = 1;
      var started = target.play();
      if (started && started.catch) started.catch(function () {});
    } catch (e) {}
  };
  var watch = function () {
    if (!document.documentElement) { setTimeout(watch, 0); return; }
    new MutationObserver(select).observe(document.documentElement, {childList: true, subtree: true});
  };
  watch();
  document.addEventListener('DOMContentLoaded', select);
  setInterval(select, 500);
})();)JS";
}

base::Status start_audio_listener(core::CoreState& core, const std::string& room_id) {
  auto page = plain_recording_page(core, room_id);
  if (!page) return std::unexpected(page.error());
  auto room = read_room(core, room_id);
  if (!room) return std::unexpected(room.error());

  // A recording may have no page address; the stored source then stands in and goes through the
  // same checks.
  const std::string address_text = base::text::trim(*page).empty() ? room->source : *page;
  auto address = resolve::url::Url::parse(base::text::trim(address_text));
  if (!address) return base::fail(std::string(kBadAddressText));
  if (address->scheme() != "http" && address->scheme() != "https")
    return base::fail(std::string(kUnsupportedSourceText));
  // Lower case here because this host is also kept for the navigation filter, where later
  // addresses are matched against it.
  const std::string host = resolve::text::ascii_lower(address->host_or_empty());
  if (host.empty()) return base::fail(std::string(kNoHostText));
  // A WeChat room's address is a stream or a watch binding, not a page the
  // window could show: only pages on the platform's own sites are opened.
  if (core::is_watch_source(*room) ||
      !resolve::host_matches_platform(*address, room->platform, host)) {
    return base::fail(std::string(kUnsupportedSourceText));
  }
  auto proxy = window_proxy(core);
  if (!proxy) return std::unexpected(proxy.error());

  {
    // Held from the look at the slot until it is filled, so two starts at once cannot both find it
    // empty and open two windows.
    std::lock_guard lock(core.audio_listener.mutex);
    auto& slot = core.audio_listener.value;
    if (slot && slot->room_id == room_id) return {};
    if (slot) {
      // The slot is emptied before the new window is attempted, so when a later step fails no
      // listener is recorded and the previous room stays silent.
      auto previous = std::move(*slot);
      slot.reset();
      if (previous.window) previous.window->close();
    }

    auto folder = listener_profile_dir();
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return base::fail("无法创建直播声音数据目录 " + folder->string() + "：" + ec.message());

    resolve::HiddenWindowSpec spec;
    spec.label = resolve::probe_window_label(kListenerLabelPrefix);
    spec.title = "直播声音 · " + room->name;
    spec.width = kWidth;
    spec.height = kHeight;
    spec.data_dir = *folder;
    spec.first_uri = address->serialize();
    spec.proxy = *proxy;
    spec.refuse_new_windows = true;
    spec.shown = true;
    // The script calls play() without a click from the user, which browsers normally block for
    // audible media.
    spec.allow_autoplay = true;
    spec.document_start_scripts.push_back(listener_script());
    // Captures copies because the window calls this after the function has returned. An address
    // that does not parse is refused.
    spec.allow_navigation = [platform_word = room->platform, host](std::string_view uri) {
      auto target = resolve::url::Url::parse(uri);
      return target && resolve::host_matches_platform(*target, platform_word, host);
    };
    if (!core.app) return base::fail("当前运行环境没有界面窗口");
    auto window = core.app->open_hidden_window(spec);
    if (!window) return std::unexpected(window.error());
    (void)(*window)->disable_context_menu();
    // When only the audible setting fails the window stays open, unrecorded.
    if (auto audible = (*window)->set_muted(false); !audible) return audible;
    // Filled only once the window is open and unmuted, since a filled slot makes a repeated start
    // for this room return early.
    slot = core::AudioListener{room_id, spec.label, *window};
  }

  // Written after the listener lock is released, so the two locks are not held together here.
  store::log_event(core.store, "info", "audio_listener_start", room->id, room->name,
                   "已打开当前直播声音", "同一时间只允许一个直播间发声；录像文件音轨不受影响");
  return {};
}

base::Status stop_audio_listener(core::CoreState& core, const std::string& room_id) {
  // False means there was nothing to close for this room, so no stop is logged either.
  if (!core::close_listener(core, room_id)) return {};
  auto db = core.store.lock();
  auto room = store::get_room(*db, room_id);
  // A room deleted meanwhile, or a failed read, only costs the log entry: the window is already
  // closed and the stop still succeeds.
  if (room && *room) {
    (void)store::append_event_log(*db, "info", "audio_listener_stop", (*room)->id, (*room)->name,
                                  "已关闭当前直播声音", "录像文件音轨不受影响");
  }
  return {};
}

}  // namespace plumacast::logins
