/*
 * Connects the platform checks to the rest of the program by registering callbacks with the
 * dispatcher, the recorder and the login hooks. Callbacks that need the core hold a weak pointer
 * and lock it for the length of one call, so a registration does not keep the core alive and each
 * has an answer for a core that is gone. Kuaishou's shared state is changed first, under its own
 * lock; the other registrations follow without it. Later, a check enters through the dispatcher,
 * and a recording asks for its ffmpeg arguments and proxy by platform name.
 */
#include "plumacast/sites/site_checks.hpp"

#include <algorithm>

#include "plumacast/core/core_state.hpp"
#include "plumacast/logins/bigo_login.hpp"
#include "plumacast/logins/kuaishou/verify.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/recorder/part_arguments.hpp"
#include "plumacast/recorder/reconnect_wait.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/helper.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/stream_probe.hpp"
#include "plumacast/sites/bigo/check.hpp"
#include "plumacast/sites/bilibili_resolver.hpp"
#include "plumacast/sites/douyin/profile.hpp"
#include "plumacast/sites/douyin/resolver.hpp"
#include "plumacast/sites/kuaishou/resolver.hpp"
#include "plumacast/sites/taobao/taobao.hpp"
#include "plumacast/sites/tiktok/authorized.hpp"
#include "plumacast/sites/tiktok/check.hpp"
#include "plumacast/sites/tiktok/media.hpp"
#include "plumacast/sites/wechat/watch_loop.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::sites {

namespace {

// Filled by position, so the account must stay the first member of the login type and the
// generation the second.
logins::BigoFetchMode to_login_mode(const sites::bigo::FetchMode& mode) {
  return {mode.account_id, mode.generation};
}

// The BIGO checks read the saved login through the core's application,
// which they do not hold themselves; a core already gone answers as if
// nothing were saved.
void install_bigo_login(std::weak_ptr<core::CoreState> core) {
  // Also true for the default argument, an empty weak pointer. An empty seam replaces whatever was
  // installed before.
  if (core.expired()) {
    sites::bigo::install_login_seam({});
    return;
  }
  sites::bigo::LoginSeam seam;
  seam.fetch_session = [core](std::string_view proxy) -> base::Result<sites::bigo::FetchMode> {
    // The strong pointer keeps the core and its application alive until the session has been
    // fetched, even if the rest of the program lets go meanwhile.
    auto alive = core.lock();
    if (!alive || !alive->app) return sites::bigo::FetchMode{};
    auto mode = logins::fetch_session(*alive->app, proxy);
    // A failed fetch is passed on as an error and stays distinct from the empty mode above, which
    // means that no login is there to use.
    if (!mode) return std::unexpected(mode.error());
    return sites::bigo::FetchMode{std::move(mode->account_id), mode->generation};
  };
  // This hook and the next work on the mode alone, so they need no core and still answer after it
  // is gone.
  seam.session_is_current = [](const sites::bigo::FetchMode& mode) {
    return logins::session_is_current(to_login_mode(mode));
  };
  seam.mark_session_failed = [](const sites::bigo::FetchMode& mode, std::string_view text) {
    logins::mark_session_failed(to_login_mode(mode), text);
  };
  sites::bigo::install_login_seam(std::move(seam));
}

// The TikTok fall-back to the saved login, over the core's application.
void install_tiktok_login(std::weak_ptr<core::CoreState> core) {
  if (core.expired()) {
    tiktok::install_authorized_check(nullptr);
    return;
  }
  tiktok::install_authorized_check(
      [core](
          const tiktok::CheckInput& input,
          bool& authorised_success) -> std::optional<tiktok::TikTokResult<tiktok::CheckSuccess>> {
        auto alive = core.lock();
        // None means that no authorised check took place; authorised_success is left as the caller
        // set it.
        if (!alive || !alive->app) return std::nullopt;
        return tiktok::check_saved_login(*alive->app, input, authorised_success);
      });
}

}  // namespace

void install_site_checks(std::weak_ptr<core::CoreState> core) {
  {
    sites::kuaishou::KuaishouChecks& kuaishou = sites::kuaishou::process_kuaishou_checks();
    // Checks read the admission under this lock, so holding it keeps a running check from seeing
    // the function half replaced. The empty stop token cannot be triggered, so the wait lasts
    // until the lock is free. The block ends the hold before the other platforms are set up.
    auto held = kuaishou.lock.acquire({});
    // Cleared first, so an installation without a core leaves Kuaishou checks running without
    // permits.
    kuaishou.admission = nullptr;
    if (auto alive = core.lock()) sites::wechat::install_watch_poll(*alive);
    if (!core.expired()) {
      logins::kuaishou::set_fetch_event_writer([core](const logins::kuaishou::FetchEvent& e) {
        if (auto alive = core.lock()) {
          store::log_event(alive->store, e.level, "kuaishou_fetch", e.room_id, e.room_name,
                           e.message, "");
        }
      });
      kuaishou.admission = [core](std::stop_token stop) -> std::optional<os::Semaphore::Permit> {
        auto alive = core.lock();
        // A core already gone has no permits to share.
        if (!alive) return os::Semaphore::Permit();
        // The strong pointer lasts through the wait, so the semaphore cannot be destroyed while a
        // check is queued on it.
        return alive->resolve_permits.acquire(std::move(stop));
      };
    }
  }
  // Every part of a TikTok, BIGO or Huya recording, the first and each
  // later one, runs with the platform's own options and proxy line.
  // The line a source was verified on is looked up on the clock the
  // checks stored it with.
  recorder::install_platform_arguments(
      "tiktok",
      [core](std::string_view url, const std::filesystem::path& output,
             const model::Settings& settings) -> base::Result<recorder::PartArguments> {
        // Declared before the clock reference and kept to the end of the call, because that
        // reference may point to the core's clock.
        auto alive = core.lock();
        os::Clock& clock = alive ? *alive->clock : os::real_clock();
        return recorder::PartArguments{tiktok::ffmpeg_args(url, output, settings, clock),
                                       tiktok::recording_proxy(url, settings, clock)};
      });
  recorder::install_platform_arguments(
      "bigo",
      [](std::string_view url, const std::filesystem::path& output,
         const model::Settings& settings) -> base::Result<recorder::PartArguments> {
        // Arguments and proxy are worked out separately, and either failure fails the part, so a
        // recording does not start with the one but not the other.
        auto args = bigo::ffmpeg_args(url, output, settings);
        if (!args) return std::unexpected(args.error());
        auto routed = bigo::recording_settings(settings);
        if (!routed) return std::unexpected(routed.error());
        return recorder::PartArguments{std::move(*args), routed->proxy};
      });
  // Huya's lines are played by its own site: both public extraction
  // projects send Origin and Referer of https://www.huya.com with them, not
  // the room's address.
  recorder::install_platform_arguments(
      "huya",
      [](std::string_view url, const std::filesystem::path& output,
         const model::Settings& settings) -> base::Result<recorder::PartArguments> {
        const std::string site = "https://" + std::string(resolve::hosts::kHuyaWebSite);
        auto args = recorder::ffmpeg_args(url, output, settings, site + "/");
        // The Origin is added only where the general builder set a referer, so the two headers go
        // together.
        if (std::find(args.begin(), args.end(), "-referer") != args.end()) {
          args.insert(std::find(args.begin(), args.end(), "-i"),
                      {"-headers", "Origin: " + site + "\r\n"});
        }
        return recorder::PartArguments{std::move(args), settings.proxy};
      });
  install_bigo_login(core);
  install_tiktok_login(core);
  resolve::install_site_check(
      "bigo", [core](const resolve::ResolveHost& app, const model::Room& room,
                     const model::Settings& settings, std::stop_token stop) {
        auto alive = core.lock();
        // The raw pointer is null when the core is gone; otherwise the strong pointer above keeps
        // it valid until the check returns.
        return bigo::check_room(app, alive.get(), room, settings, std::move(stop));
      });
  resolve::install_site_check("bilibili",
                              [](const resolve::ResolveHost&, const model::Room& room,
                                 const model::Settings& settings, std::stop_token stop) {
                                return sites::resolve_bilibili(room, settings, std::move(stop));
                              });
  resolve::install_site_check("douyin", &sites::douyin::resolve_douyin);
  resolve::install_site_check("direct", [](const resolve::ResolveHost&, const model::Room& room,
                                           const model::Settings& settings, std::stop_token stop) {
    return resolve::probed_stream_answer(room, settings, std::move(stop));
  });
  resolve::install_douyin_cross_check(
      [](const resolve::HelperJson& document, std::string_view anchor, std::string_view name) {
        auto decided = sites::douyin::profile_state_from_json(document, anchor, name);
        // Three outcomes: live, not live, and none when the document allows no decision. Folding
        // the last into false would make an unreadable profile look like an offline room.
        return decided ? std::optional<bool>(decided->live) : std::nullopt;
      });
  resolve::install_site_check(
      "kuaishou", [](const resolve::ResolveHost& app, const model::Room& room,
                     const model::Settings& settings, std::stop_token stop) {
        // Wrapped in a lambda because the last parameter, the process-wide checks, has a default,
        // and defaults do not apply through a function pointer.
        return sites::kuaishou::resolve_kuaishou(app, room, settings, std::move(stop));
      });
  if (!core.expired()) {
    taobao::set_fetch_event_writer([core](const taobao::FetchEvent& e) {
      if (auto alive = core.lock()) {
        store::log_event(alive->store, e.level, "taobao_fetch", e.room_id, e.room_name, e.message,
                         "");
      }
    });
  }
  // A recording lets the Taobao gate's pause pass before it asks again.
  recorder::install_reconnect_wait("taobao", [](core::CoreState& c, const std::string& room_id,
                                                std::stop_token stop) {
    // Any answer but proceed becomes false, so the recorder learns that the wait did not end with
    // a free slot, but not why.
    return taobao::wait_request_slot(c, room_id, std::move(stop)) == taobao::SlotAnswer::proceed;
  });
  resolve::install_site_check("taobao", [](const resolve::ResolveHost& app, const model::Room& room,
                                           const model::Settings& settings, std::stop_token stop) {
    // The settings arrive as a const reference, so the room's quality goes into a copy and does
    // not reach other rooms.
    model::Settings with_quality = settings;
    if (!room.quality.empty()) with_quality.quality = room.quality;
    return taobao::check_room(app, room, with_quality, std::move(stop));
  });
  resolve::install_site_check(
      "tiktok", [core](const resolve::ResolveHost&, const model::Room& room,
                       const model::Settings& settings, std::stop_token stop) {
        auto alive = core.lock();
        model::Settings with_quality = settings;
        if (!room.quality.empty()) with_quality.quality = room.quality;
        // Chosen by the same rule as in the TikTok recording arguments above. The two must agree,
        // since times taken from different clocks cannot be compared.
        return tiktok::resolve_room(room, with_quality, alive ? *alive->clock : os::real_clock(),
                                    std::move(stop));
      });
}

}  // namespace plumacast::sites
