#include "plumacast/app/commands.hpp"

#include <fmt/format.h>

#include "plumacast/app/backup_import.hpp"
#include "plumacast/app/files.hpp"
#include "plumacast/app/snapshot.hpp"
#include "plumacast/app/transcode.hpp"
#include "plumacast/control/detection.hpp"
#include "plumacast/control/start.hpp"
#include "plumacast/control/thumbnails.hpp"
#include "plumacast/core/deletion.hpp"
#include "plumacast/core/record_folders.hpp"
#include "plumacast/core/room_commands.hpp"
#include "plumacast/core/room_import.hpp"
#include "plumacast/core/room_policy.hpp"
#include "plumacast/core/settings_commands.hpp"
#include "plumacast/core/stops.hpp"
#include "plumacast/finish/transcode_worker.hpp"
#include "plumacast/login_windows/bigo_window.hpp"
#include "plumacast/login_windows/kuaishou/check.hpp"
#include "plumacast/login_windows/kuaishou/window.hpp"
#include "plumacast/login_windows/taobao/clear.hpp"
#include "plumacast/login_windows/taobao/login.hpp"
#include "plumacast/login_windows/taobao/window.hpp"
#include "plumacast/logins/audio.hpp"
#include "plumacast/logins/bigo_login.hpp"
#include "plumacast/logins/kuaishou/clear.hpp"
#include "plumacast/logins/kuaishou/session.hpp"
#include "plumacast/logins/kuaishou/verify.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/tiktok/login.hpp"
#include "plumacast/logins/tiktok/window.hpp"
#include "plumacast/notify/notifications.hpp"
#include "plumacast/notify/parser_install.hpp"
#include "plumacast/notify/parser_update.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/os/disk_space.hpp"
#include "plumacast/product/exports/export_commands.hpp"
#include "plumacast/product/login_window.hpp"
#include "plumacast/product/sessions/sessions.hpp"
#include "plumacast/product/sessions/start_session.hpp"
#include "plumacast/product/sessions/stop_tracking.hpp"
#include "plumacast/review/commands.hpp"
#include "plumacast/review/gpu_runtime.hpp"
#include "plumacast/review/player.hpp"
#include "plumacast/sites/bigo/fetch.hpp"
#include "plumacast/sites/douyin/import.hpp"
#include "plumacast/sites/taobao/taobao.hpp"
#include "plumacast/sites/wechat/capture.hpp"
#include "plumacast/sites/wechat/watch_runtime.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::app {

namespace {

base::Result<ArgValue> read_value(const Args& args, const ArgSpec& spec) {
  auto wrap = [](auto r) -> base::Result<ArgValue> {
    if (!r) return std::unexpected(r.error());
    return ArgValue(std::move(*r));
  };
  switch (spec.type) {
    case Arg::text:
      return wrap(args.text(spec.key));
    case Arg::boolean:
      return wrap(args.boolean(spec.key));
    case Arg::u32:
      return wrap(args.u32(spec.key));
    case Arg::u64:
      return wrap(args.u64(spec.key));
    case Arg::opt_text:
      return wrap(args.optional_text(spec.key));
    case Arg::opt_u64:
      return wrap(args.optional_u64(spec.key));
    case Arg::text_list:
      return wrap(args.text_list(spec.key));
    case Arg::u8_list:
      return wrap(args.u8_list(spec.key));
    case Arg::settings: {
      // The page's settings are refused in the user's words, naming the
      // member that does not read.
      std::string refused;
      auto read = args.record<model::Settings>(spec.key, [&](const base::json::Value& v) {
        auto settings = model::settings_from_json(v);
        if (!settings) refused = model::settings_read_error_text(v);
        return settings;
      });
      if (!read && !refused.empty()) return base::fail(std::move(refused));
      return wrap(std::move(read));
    }
    case Arg::options:
      return wrap(args.record<model::Options>(
          spec.key, [](const base::json::Value& v) { return model::options_from_json(v); }));
    default:
      return ArgValue{};
  }
}

base::Status run_guard(Guard guard, const Invocation& inv) {
  switch (guard) {
    case Guard::none:
      return {};
    case Guard::tiktok:
      return ensure_main_window_tiktok(inv);
    case Guard::bigo:
      return ensure_main_window_bigo(inv);
    case Guard::taobao:
      return ensure_main_window_taobao(inv);
    case Guard::wechat:
      return ensure_main_window_wechat_watch(inv);
    case Guard::kuaishou:
      return ensure_main_window_kuaishou(inv);
  }
  return {};
}

template <class T>
base::Result<std::string> reply(base::Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return base::json::to_string(*r);
}

base::Result<std::string> session_reply(base::Result<model::SessionStatus> r) {
  if (!r) return std::unexpected(r.error());
  return model::session_status_to_json(std::move(*r));
}

base::Result<std::string> reply(base::Status st) {
  if (!st) return std::unexpected(st.error());
  return null_reply();
}

// Shorthands for the declarations below.
constexpr ArgSpec S{"", Arg::state};
constexpr ArgSpec W{"", Arg::window};
constexpr ArgSpec A{"", Arg::app};
constexpr ArgSpec text(std::string_view k) {
  return {k, Arg::text};
}
constexpr ArgSpec flag(std::string_view k) {
  return {k, Arg::boolean};
}
constexpr ArgSpec u32(std::string_view k) {
  return {k, Arg::u32};
}
constexpr ArgSpec u64(std::string_view k) {
  return {k, Arg::u64};
}
constexpr ArgSpec opt_text(std::string_view k) {
  return {k, Arg::opt_text};
}
constexpr ArgSpec opt_u64(std::string_view k) {
  return {k, Arg::opt_u64};
}
constexpr ArgSpec texts(std::string_view k) {
  return {k, Arg::text_list};
}
constexpr ArgSpec bytes(std::string_view k) {
  return {k, Arg::u8_list};
}

}  // namespace

std::vector<CommandSpec> command_specs() {
  using enum Run;
  using enum Guard;
  // Logins.
  Body bigo_status = [](Values& v) -> base::Result<std::string> {
    auto proxy = logins::bigo_address(v.core());
    if (!proxy) return std::unexpected(proxy.error());
    auto s = logins::status(*v.core().app, *proxy);
    if (!s) return std::unexpected(s.error());
    return model::login_status_to_json(*s);
  };
  auto login_reply = [](base::Result<model::LoginStatus> s) -> base::Result<std::string> {
    if (!s) return std::unexpected(s.error());
    return model::login_status_to_json(*s);
  };
  Body open_bigo = [login_reply](Values& v) {
    return login_reply(login_windows::open_login(v.state->core, v.boolean(0), v.text(1)));
  };
  Body logout_bigo = [login_reply](Values& v) {
    return login_reply(login_windows::logout(v.core()));
  };
  Body open_tiktok = [login_reply](Values& v) {
    return login_reply(logins::tiktok::open_login(v.state->core, v.boolean(0), v.opt_text(1)));
  };
  Body check_tiktok = [login_reply](Values& v) {
    return login_reply(logins::tiktok::check_login(v.core()));
  };
  Body logout_tiktok = [login_reply](Values& v) {
    return login_reply(logins::tiktok::logout(v.core()));
  };
  Body tiktok_status = [](Values& v) -> base::Result<std::string> {
    auto proxy = logins::tiktok_text(v.core());
    if (!proxy) return std::unexpected(proxy.error());
    auto s = logins::tiktok::status(*v.core().app, *proxy);
    if (!s) return std::unexpected(s.error());
    return model::login_status_to_json(*s);
  };
  Body snapshot = [](Values& v) -> base::Result<std::string> {
    auto snap = build_snapshot(v.core());
    if (!snap) return std::unexpected(snap.error());
    return model::snapshot_to_json(std::move(*snap));
  };
  Body show_main = [](Values& v) { return reply(v.app->show_main_window()); };
  Body toggle_mini = [](Values& v) { return reply(v.app->toggle_mini_window()); };
  Body hide_mini = [](Values& v) { return reply(v.app->hide_mini_window()); };
  // Rooms, settings and recordings.
  Body room_mode = [](Values& v) {
    return reply(core::set_room_mode(v.core(), v.text(0), v.text(1)));
  };
  Body room_auto = [](Values& v) {
    return reply(core::set_room_auto(v.core(), v.text(0), v.boolean(1)));
  };
  Body room_options = [](Values& v) {
    return reply(core::set_room_options(v.core(), v.text(0), v.text(1), v.text(2)));
  };
  Body room_metadata = [](Values& v) {
    return reply(
        core::set_room_metadata(v.core(), v.text(0), v.text(1), v.text(2), v.text_list(3)));
  };
  Body room_template = [](Values& v) {
    return reply(core::apply_room_template(v.core(), v.text(0), v.text(1)));
  };
  Body room_policy = [](Values& v) {
    core::RoomPolicyRequest r;
    r.room_id = v.text(0);
    r.record_dir = v.text(1);
    r.segment_mode = v.text(2);
    r.segment_seconds = v.u64(3);
    r.max_duration_mode = v.text(4);
    r.max_recording_seconds = v.u64(5);
    r.notification_mode = v.text(6);
    r.notification_events = v.text_list(7);
    r.template_id = v.text(8);
    r.watch_schedule_enabled = v.boolean(9);
    r.watch_start_time = v.text(10);
    r.watch_end_time = v.text(11);
    r.watch_days = v.u8_list(12);
    r.product_tracking_mode = v.text(13);
    auto shared = v.state->core;
    return reply(core::set_room_policy(v.core(), r, [shared](const std::string& room_id) {
      product::sessions::start_enabled_sessions(shared, room_id);
    }));
  };
  Body room_space = [](Values& v) {
    const core::SpaceDraft draft{v.opt_text(1), v.opt_text(2), v.opt_text(3), v.opt_text(4),
                                 v.opt_u64(5),  v.opt_text(6), v.opt_u64(7),  v.opt_text(8)};
    return reply(core::predict_room_space(
        v.core(), v.text(0), [](const std::string& folder) { return os::disk_free_bytes(folder); },
        draft));
  };
  Body delete_room = [](Values& v) -> base::Result<std::string> {
    auto deleted = core::delete_rooms(v.core(), {v.text(0)});
    if (!deleted) return std::unexpected(deleted.error());
    return null_reply();
  };
  Body delete_rooms = [](Values& v) { return reply(core::delete_rooms(v.core(), v.text_list(0))); };
  Body delete_recording = [](Values& v) {
    return reply(core::delete_recording(v.core(), v.text(0)));
  };
  Body room_record_dir = [](Values& v) {
    return reply(core::open_room_record_dir(v.core(), v.text(0)));
  };
  Body save_settings = [](Values& v) {
    auto shared = v.state->core;
    core::ProductFollow follow{
        [shared] { product::sessions::start_enabled_sessions(shared, std::nullopt); },
        [shared] { product::sessions::run_product_start_queue(shared); }};
    return reply(core::save_settings_command(v.core(), v.settings(0), follow));
  };
  Body resolve_room = [](Values& v) -> base::Result<std::string> {
    auto r = control::detect_room_now(v.text(0), v.state->core);
    if (!r) return std::unexpected(r.error());
    return model::resolve_result_to_json(std::move(*r));
  };
  Body start_recording = [](Values& v) {
    return reply(control::start_recording_command(v.state->core, v.text(0)));
  };
  // The invoking window names who asked: a stop from a window holds the room.
  Body stop_recording = [](Values& v) {
    return reply(core::stop_recording_manual(v.core(), v.text(0), v.window));
  };
  Body stop_all = [](Values& v) {
    return reply(core::stop_recording_from_source(v.core(), v.window));
  };
  Body thumbnail = [](Values& v) {
    return reply(control::live_thumbnail(v.state->core, v.text(0)));
  };
  Body record_dir = [](Values& v) { return reply(core::set_record_dir(v.core(), v.text(0))); };
  // The picker starts at the page's folder, else at the stored one.
  Body choose_dir = [](Values& v) {
    return reply(
        core::choose_record_dir(*v.app, v.opt_text(0), core::current_record_dir(v.core())));
  };

  return {
      // Snapshot, windows and maintenance.
      {"get_snapshot", task, {S}, none, snapshot},
      {"show_main_window", sync, {A}, none, show_main},
      {"toggle_mini_window", sync, {A}, none, toggle_mini},
      {"hide_mini_window", sync, {A}, none, hide_mini},
      {"self_check",
       sync,
       {S},
       none,
       [](Values& v) -> base::Result<std::string> {
         return base::json::to_string(app::self_check(v.core()));
       }},
      {"reveal_path",
       sync,
       {S, text("path")},
       none,
       [](Values& v) { return reply(app::reveal_path(v.core(), v.text(0))); }},
      {"open_record_dir",
       sync,
       {S},
       none,
       [](Values& v) { return reply(app::open_record_dir(v.core())); }},
      {"open_file",
       sync,
       {S, text("path")},
       none,
       [](Values& v) { return reply(app::open_recording_file(v.core(), v.text(0))); }},
      {"clear_event_logs",
       sync,
       {S},
       none,
       [](Values& v) { return reply(app::clear_event_logs(v.core())); }},
      {"report_ui_error",
       task,
       {S, text("message")},
       none,
       [](Values& v) -> base::Result<std::string> {
         app::report_ui_error(v.core(), v.text(0));
         return null_reply();
       }},
      // Rooms, settings and recordings.
      {"import_rooms",
       task,
       {A, S, text("text"), flag("autoRecord")},
       none,
       [](Values& v) {
         // Pasted Douyin account numbers are looked up with the proxy setting
         // of the moment.
         std::string proxy;
         {
           auto lock = v.core().store.lock();
           if (auto settings = store::load_settings(*lock)) proxy = settings->proxy;
         }
         return core::import_rooms(v.core(), v.text(0), v.boolean(1),
                                   sites::douyin::douyin_import_search(*v.app, std::move(proxy),
                                                                       v.core().quit.get_token()));
       }},
      {"set_room_mode", sync, {S, text("roomId"), text("mode")}, none, room_mode},
      {"set_room_auto", sync, {S, text("roomId"), flag("enabled")}, none, room_auto},
      {"set_room_options",
       sync,
       {S, text("roomId"), text("quality"), text("recordFormat")},
       none,
       room_options},
      {"set_room_metadata",
       sync,
       {S, text("roomId"), text("name"), text("groupName"), texts("tags")},
       none,
       room_metadata},
      {"apply_room_template", sync, {S, text("roomId"), text("templateId")}, none, room_template},
      {"set_room_policy",
       task,
       {S, text("roomId"), text("recordDir"), text("segmentMode"), u64("segmentSeconds"),
        text("maxDurationMode"), u64("maxRecordingSeconds"), text("notificationMode"),
        texts("notificationEvents"), text("templateId"), flag("watchScheduleEnabled"),
        text("watchStartTime"), text("watchEndTime"), bytes("watchDays"),
        text("productTrackingMode")},
       none,
       room_policy},
      {"predict_room_space",
       sync,
       {S, text("roomId"), opt_text("quality"), opt_text("recordFormat"), opt_text("recordDir"),
        opt_text("segmentMode"), opt_u64("segmentSeconds"), opt_text("maxDurationMode"),
        opt_u64("maxRecordingSeconds"), opt_text("templateId")},
       none,
       room_space},
      {"resolve_room", task, {S, text("roomId")}, none, resolve_room},
      {"start_recording", task, {S, text("roomId")}, none, start_recording},
      {"stop_recording", task, {S, W, text("roomId")}, none, stop_recording},
      {"stop_all_recordings", task, {S, W}, none, stop_all},
      {"room_thumbnail", task, {S, text("roomId")}, none, thumbnail},
      {"wechat_thumbnail", task, {S, text("roomId")}, none, thumbnail},
      {"delete_room", task, {S, text("roomId")}, none, delete_room},
      {"delete_rooms", task, {S, texts("roomIds")}, none, delete_rooms},
      {"delete_recording", task, {S, text("recordingId")}, none, delete_recording},
      {"open_room_record_dir", task, {S, text("roomId")}, none, room_record_dir},
      {"save_settings", task, {S, {"settings", Arg::settings}}, none, save_settings},
      {"set_record_dir", task, {S, text("recordDir")}, none, record_dir},
      {"choose_record_dir", task, {A, S, opt_text("currentDir")}, none, choose_dir},
      // Transcoding.
      {"transcode_recording",
       task,
       {S, text("recordingId"), text("mode")},
       none,
       [](Values& v) {
         return reply(app::transcode_recording(v.state->core, v.text(0), v.text(1)));
       }},
      {"start_transcodes",
       task,
       {S, texts("paths"), text("mode"), flag("deleteSource")},
       none,
       [](Values& v) {
         return reply(
             app::enqueue_transcodes(v.state->core, v.text_list(0), v.text(1), v.boolean(2)));
       }},
      {"cancel_transcode",
       sync,
       {S, text("jobId")},
       none,
       [](Values& v) { return reply(finish::cancel_transcode(v.core(), v.text(0))); }},
      {"open_transcode",
       task,
       {S, text("jobId")},
       none,
       [](Values& v) { return reply(app::open_transcode(v.core(), v.text(0))); }},
      {"choose_transcode_files",
       task,
       {A},
       none,
       [](Values& v) { return reply(app::choose_transcode_files(*v.app)); }},
      {"scan_transcode_directory",
       task,
       {A},
       none,
       [](Values& v) { return reply(app::scan_transcode_directory(*v.app)); }},
      // WeChat Channels capture and watch.
      {"capture_wechat",
       task,
       {S},
       none,
       [](Values& v) -> base::Result<std::string> {
         auto r = sites::wechat::capture_wechat(v.core(), v.core().quit.get_token());
         if (!r) return std::unexpected(r.error());
         return model::resolve_result_to_json(std::move(*r));
       }},
      {"bind_wechat_watch",
       task,
       {S, W, flag("consent"), text("name"), opt_text("roomId"), opt_u64("intervalSeconds")},
       wechat,
       [](Values& v) -> base::Result<std::string> {
         sites::wechat::BindRequest request{v.window, v.boolean(0), v.text(1), v.opt_text(2),
                                            v.opt_u64(3)};
         auto listed = sites::wechat::bind(v.core(), request);
         if (!listed) return std::unexpected(listed.error());
         return model::watch_target_statuses_to_json(*listed);
       }},
      {"enable_wechat_watch",
       sync,
       {S, W, text("roomId"), flag("enabled"), flag("consent")},
       wechat,
       [](Values& v) {
         return reply(sites::wechat::set_enabled(v.core(), v.text(0), v.boolean(1), v.boolean(2)));
       }},
      {"wechat_watch_status",
       sync,
       {S, W},
       wechat,
       [](Values& v) -> base::Result<std::string> {
         auto listed = sites::wechat::status(v.core());
         if (!listed) return std::unexpected(listed.error());
         return model::watch_target_statuses_to_json(*listed);
       }},
      // Platform logins, page windows and live audio.
      {"bigo_login_status", sync, {S, W}, bigo, bigo_status},
      {"open_bigo_login", task, {S, W, flag("consent"), text("source")}, bigo, open_bigo},
      {"logout_bigo", task, {S, W}, bigo, logout_bigo},
      {"bigo_fetch_statuses",
       sync,
       {S, W},
       bigo,
       [](Values&) -> base::Result<std::string> {
         return model::fetch_statuses_to_json(sites::bigo::fetch_statuses());
       }},
      {"tiktok_login_status", sync, {S, W}, tiktok, tiktok_status},
      {"open_tiktok_login", task, {S, W, flag("consent"), opt_text("source")}, tiktok, open_tiktok},
      {"check_tiktok_login", task, {S, W}, tiktok, check_tiktok},
      {"logout_tiktok", task, {S, W}, tiktok, logout_tiktok},
      {"taobao_login_status",
       sync,
       {S, W},
       taobao,
       [](Values& v) -> base::Result<std::string> {
         auto proxy = logins::setting(v.core());
         if (!proxy) return std::unexpected(proxy.error());
         return session_reply(login_windows::taobao::status(*v.core().app, *proxy));
       }},
      {"open_taobao_login",
       task,
       {S, W, flag("consent"), text("source"), flag("login")},
       taobao,
       [](Values& v) {
         return session_reply(login_windows::taobao::open_taobao_login(v.state->core, v.boolean(0),
                                                                       v.text(1), v.boolean(2)));
       }},
      {"check_taobao_login",
       task,
       {S, W, text("source")},
       taobao,
       [](Values& v) {
         return session_reply(login_windows::taobao::check_taobao_login(v.core(), v.text(0)));
       }},
      {"clear_taobao_login",
       task,
       {S, W},
       taobao,
       [](Values& v) {
         return session_reply(
             login_windows::taobao::clear_taobao_login(v.core(), v.core().quit.get_token()));
       }},
      {"taobao_fetch_statuses",
       sync,
       {S, W},
       taobao,
       [](Values&) -> base::Result<std::string> {
         return model::fetch_statuses_to_json(sites::taobao::fetch_statuses());
       }},
      {"kuaishou_verification_status",
       sync,
       {S, W},
       kuaishou,
       [](Values& v) -> base::Result<std::string> {
         auto proxy = logins::setting(v.core());
         if (!proxy) return std::unexpected(proxy.error());
         auto s = logins::kuaishou::status(*v.core().app, *proxy);
         if (!s) return std::unexpected(s.error());
         return model::verification_status_to_json(*s);
       }},
      {"open_kuaishou_verification",
       task,
       {S, W, flag("consent"), text("source"), flag("login")},
       kuaishou,
       [](Values& v) -> base::Result<std::string> {
         auto s = login_windows::kuaishou::open_kuaishou_verification(v.state->core, v.boolean(0),
                                                                      v.text(1), v.boolean(2));
         if (!s) return std::unexpected(s.error());
         return model::verification_status_to_json(*s);
       }},
      {"check_kuaishou_verification",
       task,
       {S, W, text("source")},
       kuaishou,
       [](Values& v) -> base::Result<std::string> {
         auto s = login_windows::kuaishou::check_kuaishou_verification(v.core(), v.text(0),
                                                                       v.core().quit.get_token());
         if (!s) return std::unexpected(s.error());
         return model::verification_status_to_json(*s);
       }},
      {"clear_kuaishou_verification",
       task,
       {S, W},
       kuaishou,
       [](Values& v) -> base::Result<std::string> {
         auto s =
             logins::kuaishou::clear_kuaishou_verification(v.core(), v.core().quit.get_token());
         if (!s) return std::unexpected(s.error());
         return model::verification_status_to_json(*s);
       }},
      {"kuaishou_fetch_statuses",
       sync,
       {S, W},
       kuaishou,
       [](Values&) -> base::Result<std::string> {
         return model::fetch_statuses_to_json(logins::kuaishou::fetch_statuses());
       }},
      {"start_audio_listener",
       task,
       {S, text("roomId")},
       none,
       [](Values& v) { return reply(logins::start_audio_listener(v.core(), v.text(0))); }},
      {"stop_audio_listener",
       task,
       {S, text("roomId")},
       none,
       [](Values& v) { return reply(logins::stop_audio_listener(v.core(), v.text(0))); }},
      // Notifications, backup, diagnostics and resolver updates.
      {"test_notification",
       task,
       {S},
       none,
       [](Values& v) { return reply(notify::test_notification(v.core())); }},
      {"export_backup",
       task,
       {S},
       none,
       [](Values& v) { return reply(app::export_backup_command(v.core())); }},
      {"import_backup",
       task,
       {S},
       none,
       [](Values& v) { return reply(app::import_backup_command(v.core())); }},
      {"export_diagnostics",
       task,
       {S},
       none,
       [](Values& v) { return reply(app::export_diagnostics_command(v.core())); }},
      {"check_parser_update",
       task,
       {S},
       none,
       [](Values& v) { return reply(notify::parser_check(v.core())); }},
      {"update_parser",
       task,
       {S},
       none,
       [](Values& v) { return reply(notify::update_parser(v.core())); }},
      // Transcripts.
      {"review_config",
       sync,
       {S},
       none,
       [](Values& v) { return review::review_config_command(v.core()); }},
      {"save_review_options",
       sync,
       {S, {"options", Arg::options}},
       none,
       [](Values& v) { return review::save_review_options_command(v.core(), v.options(0)); }},
      {"review_runtime",
       sync,
       {S},
       none,
       [](Values& v) { return review::review_runtime_command(v.core()); }},
      {"download_review_gpu",
       sync,
       {S},
       none,
       [](Values& v) { return review::download_review_gpu_command(v.core()); }},
      {"install_review_gpu",
       task,
       {S},
       none,
       [](Values& v) { return review::install_review_gpu_command(v.core()); }},
      {"list_review_jobs",
       sync,
       {S, u32("offset"), opt_text("recordingId")},
       none,
       [](Values& v) {
         return review::list_review_jobs_command(v.core(), v.u32(0), v.opt_text(1));
       }},
      {"list_review_recordings",
       sync,
       {S, text("roomId"), u32("offset")},
       none,
       [](Values& v) {
         return review::list_review_recordings_command(v.core(), v.text(0), v.u32(1));
       }},
      {"get_review_recording",
       sync,
       {S, text("recordingId")},
       none,
       [](Values& v) { return review::get_review_recording_command(v.core(), v.text(0)); }},
      {"get_review_product_events",
       sync,
       {S, text("recordingId"), text("path"), u32("offset")},
       none,
       [](Values& v) {
         return review::get_review_product_events_command(v.core(), v.text(0), v.text(1), v.u32(2));
       }},
      {"get_review_segments",
       sync,
       {S, text("jobId"), u32("offset"), text("keyword")},
       none,
       [](Values& v) {
         return review::get_review_segments_command(v.core(), v.text(0), v.u32(1), v.text(2));
       }},
      {"start_review",
       task,
       {S, text("recordingId"), text("path")},
       none,
       [](Values& v) { return review::start_review_command(v.state->core, v.text(0), v.text(1)); }},
      {"cancel_review",
       sync,
       {S, text("jobId")},
       none,
       [](Values& v) { return review::cancel_review_command(v.core(), v.text(0)); }},
      {"export_review",
       task,
       {S, text("jobId"), text("format")},
       none,
       [](Values& v) { return review::export_review_command(v.core(), v.text(0), v.text(1)); }},
      {"select_review_media",
       task,
       {S, text("jobId"), text("session")},
       none,
       [](Values& v) {
         return reply(review::select_review_media(v.state->core, v.text(0), v.text(1)));
       }},
      {"clear_review_media",
       sync,
       {S, opt_text("session")},
       none,
       [](Values& v) -> base::Result<std::string> {
         core::clear_media_session(v.core().review, v.opt_text(0));
         return null_reply();
       }},
      // Product tracking.
      {"open_douyin_login",
       task,
       {S},
       none,
       [](Values& v) { return reply(product::show_login_window(v.state->core, false)); }},
      {"reopen_douyin_login",
       task,
       {S},
       none,
       [](Values& v) { return reply(product::show_login_window(v.state->core, true)); }},
      {"check_douyin_login",
       task,
       {S},
       none,
       [](Values& v) { return reply(product::probe_douyin_login(v.state->core, true)); }},
      {"logout_douyin",
       task,
       {S},
       none,
       [](Values& v) { return reply(product::logout_douyin(v.state->core)); }},
      {"get_product_events",
       sync,
       {S, text("recordingId")},
       none,
       [](Values& v) { return product::exports::get_product_events_command(v.core(), v.text(0)); }},
      {"reexport_product_events",
       task,
       {S, text("recordingId")},
       none,
       [](Values& v) {
         return product::exports::reexport_product_events_command(v.core(), v.text(0));
       }},
      {"start_product_tracking",
       task,
       {S, text("roomId")},
       none,
       [](Values& v) {
         return reply(product::sessions::start_product_tracking(v.state->core, v.text(0)));
       }},
      {"stop_product_tracking",
       task,
       {S, text("roomId")},
       none,
       [](Values& v) {
         return reply(product::sessions::stop_product_tracking_command(v.state->core, v.text(0)));
       }},
  };
}

void log_command_failure(AppState* state, std::string_view command, std::string_view text) {
  if (!state || !state->core) return;
  store::log_event(state->core->store, "error", "command_failed", "", "",
                   fmt::format("命令 {} 执行失败", command), os::redact_text(text));
}

std::vector<Command<AppState>> build_commands(std::vector<CommandSpec> specs,
                                              std::shared_ptr<core::AppHandle> app) {
  std::vector<Command<AppState>> commands;
  commands.reserve(specs.size());
  for (auto& spec : specs) {
    auto shared = std::make_shared<CommandSpec>(std::move(spec));
    commands.push_back({shared->name, shared->run,
                        [shared, app](Call<AppState>& call) -> base::Result<std::string> {
                          Values values;
                          for (const auto& read : shared->reads) {
                            switch (read.type) {
                              case Arg::state: {
                                auto s = call.state();
                                if (!s) return std::unexpected(s.error());
                                values.state = std::move(*s);
                                break;
                              }
                              case Arg::window:
                                values.window = call.window();
                                break;
                              case Arg::app:
                                values.app = app;
                                break;
                              default: {
                                auto v = read_value(call.args(), read);
                                if (!v) return std::unexpected(v.error());
                                values.args.push_back(std::move(*v));
                              }
                            }
                          }
                          if (auto g = run_guard(shared->guard, call.invocation()); !g)
                            return std::unexpected(g.error());
                          return shared->body(values);
                        }});
  }
  return commands;
}

}  // namespace plumacast::app
