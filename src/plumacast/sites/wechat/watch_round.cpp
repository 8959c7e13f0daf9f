/*
 * Finds out whether a bound streamer is live and answers with a checked stream address or with the
 * reason there is none. poll is the way in: it answers from the runtime entry while no look is
 * due, else it copies the binding and generation under the mutex and lets check_home_page run the
 * helper and the capture. The outcome goes back into the entry through record_state. No mutex is
 * held while a helper runs, so a stop can come in between; the generation is therefore compared
 * again before an outcome is used, and an outdated round is dropped.
 */
#include "plumacast/sites/wechat/watch_round.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include "plumacast/base/text.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/sites/wechat/watch_helper.hpp"
#include "plumacast/sites/wechat/watch_runtime.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::sites::wechat {

namespace {

using namespace std::chrono_literals;

// Leaves 8 s over the 10,000 ms passed to the helper, so it can run into its own limit and still
// reply.
constexpr auto kCaptureTimeout = 18s;
constexpr auto kForcedCheckGap = 90s;
constexpr auto kLiveCopyFor = 10s;
constexpr std::size_t kMaxCaptureBytes = 65536;
constexpr std::size_t kMaxStreamBytes = 16384;
constexpr std::size_t kMaxIdentityBytes = 1024;
// Seconds an address must remain valid beyond the present moment.
constexpr std::int64_t kExpiryMargin = 60;
constexpr std::string_view kCancelledRoundText = "视频号值守操作已取消，旧结果不会启动录制";

model::ResolveResult base_result(const model::Room& room) {
  model::ResolveResult r;
  r.platform = "wechat";
  r.room_name = room.name;
  return r;
}

bool host_is_media(std::string_view host) {
  for (std::string_view domain : resolve::hosts::kWechatMediaDomains) {
    if (host == domain) return true;
    // The character before the suffix must be a dot: for the domain example.com, a.example.com
    // passes and badexample.com does not. The size test keeps the index from going below zero.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// A signed hexadecimal 64-bit integer: optional sign, one or more digits.
std::optional<std::int64_t> parse_hex_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Magnitudes up to 2^63 (the lowest negative value) fit in 64 unsigned bits.
  std::uint64_t magnitude = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // The top four bits must be clear, or the shift would push them out unnoticed. Leading zeros
    // therefore do not count towards a length limit. For "1f" the magnitude goes from 1 to 16 + 15
    // = 31.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    magnitude = (magnitude << 4) | static_cast<std::uint64_t>(d);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The lowest value has a magnitude of 2^63, which no positive int64 can hold, so it is
    // returned directly and not by negation.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// The identity must be 1 to 1024 bytes of readable text without control characters, DEL and the
// range 0x80 to 0x9f included. live_result relies on this test before it reads the key.
bool identity_ok(const base::json::Value& reply) {
  auto it = reply.find("identity");
  if (it == reply.end() || !it->is_string()) return false;
  const std::string& id = it->get_ref<const std::string&>();
  if (id.empty() || id.size() > kMaxIdentityBytes) return false;
  std::string_view rest = id;
  while (!rest.empty()) {
    auto c = resolve::text::next_code_point(rest);
    if (!c || *c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) return false;
  }
  return true;
}

// Step 9: the capture aimed at the live window; its reply or the failure.
base::Result<base::json::Value> targeted_capture(const model::Ticket& ticket) {
  auto program = os::sidecar_path("wechat-capture");
  if (!program) return std::unexpected(program.error());
  auto out =
      os::run_sidecar(*program, {"--pid", std::to_string(ticket.live_pid), "--timeout-ms", "10000"},
                      kCaptureTimeout, "");
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0 || out->stdout_bytes.size() > kMaxCaptureBytes) {
    return base::fail("视频号定向捕获失败，请检查当前微信版本与捕获组件");
  }
  if (!base::text::is_valid_utf8(out->stdout_bytes)) {
    return base::fail("视频号定向捕获返回的数据不是有效的 UTF-8 文本");
  }
  // Repeated keys are tolerated here, the last one counting, unlike in the replies of
  // wechat-watch.
  auto value = base::json::parse(out->stdout_bytes, base::json::Repeats::last_wins);
  if (!value) return base::fail("视频号定向捕获没有返回有效结果");
  const base::json::Value* pid = nullptr;
  if (value->is_object()) {
    auto it = value->find("pid");
    if (it != value->end()) pid = &*it;
  }
  // The type is tested before the number is read. A reply without a pid fails just like one from
  // another process, since neither shows that the stream belongs to the window in the ticket.
  if (!pid || !pid->is_number_unsigned() || pid->get<std::uint64_t>() != ticket.live_pid) {
    return base::fail("捕获结果的直播进程与目标窗口不一致，未继续录制");
  }
  return std::move(*value);
}

enum class Outcome { offline, live };

// Steps 8 to 11 of a round: the result, or the failure to record.
base::Result<model::ResolveResult> check_home_page(core::CoreState& core, const model::Room& room,
                                                   const model::Binding& binding,
                                                   std::uint64_t generation, bool live_verified) {
  if (!task_is_current(core, room.id, generation)) return base::fail("值守操作已取消");
  auto polled = run_helper(make_request("poll", binding.name, &binding), core.quit.get_token());
  if (!polled) return std::unexpected(polled.error());
  if (!polled->ok) return base::fail(failure_text(*polled));
  if (polled->state == "offline") {
    // A ticket describes a live window, so an offline reply that carries one contradicts itself
    // and is refused.
    if (polled->ticket || !task_is_current(core, room.id, generation)) {
      return base::fail("未开播结果已取消或包含异常窗口信息");
    }
    return offline_result(room, live_verified);
  }
  if (polled->state != "live") return base::fail("无法确认视频号页面状态，未继续操作");
  if (!polled->ticket) return base::fail("未能确认目标直播窗口，请重新绑定主页");
  const model::Ticket ticket = *polled->ticket;
  if (ticket.live_hwnd < 1 || ticket.live_pid == 0 || ticket.live_started < 1) {
    return base::fail("直播窗口信息不完整");
  }
  // A failed capture is kept and not returned at once, because the restore below must run first. A
  // task cancelled by now skips the capture but not the restore.
  base::Result<base::json::Value> captured =
      task_is_current(core, room.id, generation)
          ? targeted_capture(ticket)
          : base::Result<base::json::Value>(base::fail("捕获已取消"));
  // WeChat goes back to the home page after every live poll, whatever the
  // capture gave.
  auto restored = run_helper(make_request("restore", binding.name, &binding, &ticket));
  // A failed return to the home page outweighs the capture: even a good address is dropped. The
  // restore was started with the default stop token, which never asks for a stop, so quitting does
  // not cut it short.
  if (!restored) return std::unexpected(restored.error());
  if (!restored->ok) {
    return base::fail("未能安全返回主播主页，未启动新的自动录像；" + failure_text(*restored));
  }
  if (!task_is_current(core, room.id, generation)) {
    return base::fail("值守操作已取消，旧结果不会启动录制");
  }
  if (!captured) return std::unexpected(captured.error());
  const auto now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(core.clock->system_now().time_since_epoch())
          .count();
  return live_result(room, binding.name, *captured, now_unix);
}

}  // namespace

// An offline page counts as offline only once this binding has given a live result. Until then the
// page's live entrance may simply go unrecognised, so the answer asks for verification.
model::ResolveResult offline_result(const model::Room& room, bool live_verified) {
  if (!live_verified) return attention_result(room, kCalibratingText);
  model::ResolveResult r = base_result(room);
  r.message = "指定主页本轮未显示已验证的开播入口";
  return r;
}

// needs_verification sets this answer apart from a plain offline one, and poll tests it before
// live.
model::ResolveResult attention_result(const model::Room& room, std::string_view text) {
  model::ResolveResult r = base_result(room);
  r.message = std::string(text);
  r.needs_verification = true;
  return r;
}

// Works on its arguments alone, the time included, so the same input gives the same verdict. The
// first test that fails decides the message, and the result is filled in only after all have
// passed.
base::Result<model::ResolveResult> live_result(const model::Room& room,
                                               std::string_view binding_name,
                                               const base::json::Value& reply,
                                               std::int64_t now_unix) {
  auto ok = reply.is_object() ? reply.find("ok") : reply.end();
  if (!reply.is_object() || ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    return base::fail("未取得可用的视频号直播源");
  }
  auto name = reply.find("displayName");
  // The names are compared byte for byte; a capture from another streamer's window stops here.
  if (name == reply.end() || !name->is_string() ||
      name->get_ref<const std::string&>() != binding_name) {
    return base::fail("捕获返回的主播与绑定主页不一致或身份不完整，已阻止误录");
  }
  auto stream = reply.find("streamUrl");
  if (stream == reply.end() || !stream->is_string()) return base::fail("直播源为空");
  const std::string& address = stream->get_ref<const std::string&>();
  if (address.size() > kMaxStreamBytes) return base::fail("直播源地址过长，未继续录制");
  auto parsed = resolve::url::Url::parse(address);
  if (!parsed) return base::fail("直播源地址无效");
  // The test uses the parsed host, so a media domain that merely appears in the path or the query
  // does not let an address through.
  if ((parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->has_credentials() ||
      !host_is_media(parsed->host_or_empty())) {
    return base::fail("直播源不是已支持的视频号媒体域名，未继续自动录制");
  }
  // Only the path is looked at, in lower case: "/a.FLV?x=1" passes, while ".flv" inside the query
  // alone does not.
  const std::string path = resolve::text::ascii_lower(parsed->path());
  if (!path.ends_with(".flv") && !path.ends_with(".m3u8")) {
    return base::fail("未取得支持的视频号直播流格式");
  }
  // The sum is capped so that it cannot overflow. With now_unix at 1000 the limit is 1060: the
  // hexadecimal value "424" (1060) just passes and "423" (1059) is refused.
  const std::int64_t limit = now_unix > std::numeric_limits<std::int64_t>::max() - kExpiryMargin
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : now_unix + kExpiryMargin;
  // Every matching parameter has to pass, not just the first. An address with neither has no
  // expiry to compare.
  for (const auto& [key, value] : parsed->query_pairs()) {
    if (!resolve::text::iequals_ascii(key, "wsTime") &&
        !resolve::text::iequals_ascii(key, "txTime"))
      continue;
    auto expires = parse_hex_i64(value);
    if (!expires) return base::fail("直播源有效期无法确认");
    if (*expires < limit) return base::fail("本场直播源已过期或即将过期，请重新获取");
  }
  if (!identity_ok(reply)) return base::fail("直播场次身份不完整，未复用历史直播源");
  model::ResolveResult r = base_result(room);
  r.live = true;
  r.room_name = std::string(binding_name);
  r.stream_url = address;
  // Hashing gives an id of fixed length, and the same identity gives the same id in each round.
  r.live_session_id =
      "wechat:" + resolve::text::sha256_hex(reply["identity"].get_ref<const std::string&>());
  r.account_id = "wechat-watch:" + room.id;
  r.message = "已从核对的微信直播窗口获取本场直播源";
  return r;
}

base::Result<model::ResolveResult> poll(core::CoreState& core, const model::Room& room,
                                        bool force) {
  if (!core::is_watch_source(room)) return base::fail("不是视频号辅助值守任务");
  if (core.exiting.load()) return base::fail("视频号值守已取消");
  std::uint64_t interval = kDefaultIntervalSeconds;
  {
    base::Result<std::vector<WatchTarget>> listed;
    {
      // The inner scope releases the store before the wait for the permit, which may last as long
      // as another round.
      auto db = core.store.lock();
      listed = list_targets(*db);
    }
    if (!listed) return std::unexpected(listed.error());
    auto it = std::find_if(listed->begin(), listed->end(),
                           [&](const WatchTarget& t) { return t.room_id == room.id; });
    if (it == listed->end()) return base::fail("值守配置缺失，请移除任务后重新绑定");
    interval = it->interval_seconds;
  }
  // Waits for a bind or round under way, where bind itself gives up at once. The permit is held
  // until poll returns, so the outcome is recorded before another round or bind can begin. The
  // exit flag is read again because of the wait.
  auto permit = core.wechat_watch.bind_permit.acquire({});
  if (core.exiting.load()) return base::fail("视频号值守已取消");

  model::Binding binding;
  std::uint64_t generation = 0;
  bool live_verified = false;
  {
    const auto now = core.clock->now();
    std::lock_guard lock(core.wechat_watch.mutex);
    auto it = core.wechat_watch.entries.find(room.id);
    if (it == core.wechat_watch.entries.end() || !it->second.binding) {
      return attention_result(room, "请到“捕获 → 视频号辅助值守”重新绑定主播主页");
    }
    core::WatchEntry& entry = it->second;
    // After a failed round the stored detail is the answer to every poll, with no window touched,
    // until a new bind replaces the entry.
    if (entry.needs_rebind) return attention_result(room, entry.detail);
    if (force) {
      // A forced look ignores next_check_at and minds only the gap since the last look: after 60 s
      // it is refused, after 95 s it goes ahead.
      if (entry.last_home_check && now - *entry.last_home_check < kForcedCheckGap) {
        return attention_result(room, "直播源等待安全复核，不会复用旧地址；最短主页检查间隔为90秒");
      }
    } else if (now < entry.next_check_at) {
      // A result that is not live may be repeated until the next check is due, a live one only for
      // 10 s, as its address ages. With an interval of 120 s, a live result is handed out again at
      // 5 s, the waiting text comes at 50 s and a new look at 120 s.
      if (entry.last_result &&
          (!entry.last_result->live || now - entry.last_checked < kLiveCopyFor)) {
        return *entry.last_result;
      }
      return attention_result(room, "等待下一轮主页复核；当前未重新确认可录制直播源");
    }
    // Set before the look, so a round that fails uses up the gap as well. The values below are
    // copied because the entry may change or vanish once the mutex is released.
    entry.last_home_check = now;
    binding = *entry.binding;
    generation = entry.generation;
    live_verified = entry.live_verified;
  }
  if (!task_is_current(core, room.id, generation)) return attention_result(room, "操作已取消");

  auto outcome = check_home_page(core, room, binding, generation, live_verified);

  if (!task_is_current(core, room.id, generation))
    return base::fail(std::string(kCancelledRoundText));
  {
    // The caller's room is a snapshot from before the helper ran; the task may since have been
    // removed or pointed at another source.
    base::Result<std::optional<model::Room>> now_room;
    {
      auto db = core.store.lock();
      now_room = store::get_room(*db, room.id);
    }
    if (!now_room) return std::unexpected(now_room.error());
    if (!*now_room) return base::fail("值守任务已移除，未继续录制");
    if ((*now_room)->source != room.source || (*now_room)->platform != "wechat") {
      return base::fail("值守目标已改变，未继续录制");
    }
  }
  if (!outcome) {
    // A failure is stored without a result, so no earlier address can be handed out, and with
    // needs_rebind set, which ends the rounds until the user binds again.
    const std::string detail =
        os::redact_text(std::string(kAttentionPrefix) + outcome.error().message);
    record_state(core, room, generation, interval, "needs_attention", detail, std::nullopt, true);
    return attention_result(room, detail);
  }
  const model::ResolveResult& r = *outcome;
  // Calibrating leaves needs_rebind false: the rounds go on, and the first one to find the
  // streamer live verifies the binding.
  if (r.needs_verification) {
    record_state(core, room, generation, interval, "calibrating", r.message, r, false);
  } else if (r.live) {
    record_state(core, room, generation, interval, "live", kLiveDetail, r, false);
  } else {
    record_state(core, room, generation, interval, "waiting", kWaitingDetail, r, false);
  }
  return r;
}

}  // namespace plumacast::sites::wechat
