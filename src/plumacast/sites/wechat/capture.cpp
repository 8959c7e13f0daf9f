/*
 * Runs a local helper program that captures a live stream address, checks its reply, and adds the
 * stream to the store as a "wechat" room. The helper's output passes through first_json_line and
 * read_capture_reply, and the address through check_stream_address, before anything is written.
 * Each failing step returns its error at once, so a room is inserted only after all checks have
 * passed. A room that is already stored still gives a successful result.
 */
#include "plumacast/sites/wechat/capture.hpp"

#include <chrono>

#include "plumacast/base/text.hpp"
#include "plumacast/core/room_import.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/resolve/local_host.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::sites::wechat {

namespace {

// Valid JSON that is not an object, such as a bare number on a log line, is refused too, so it is
// not taken for the reply.
std::optional<base::json::Value> parse_object(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = base::json::parse(text, base::json::Repeats::last_wins);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Log lines before the reply are skipped, because the first line that is an object by itself wins.
std::optional<base::json::Value> first_json_line(std::string_view text) {
  std::string_view rest = text;
  while (true) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto v = parse_object(base::text::trim(line))) return v;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // An object spread over several lines fails line by line, as "{" alone is not valid JSON, so the
  // whole text gets a last try.
  return parse_object(base::text::trim(text));
}

}  // namespace plumacast::sites::wechat

namespace plumacast::sites::wechat {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettleWait = 3s;
constexpr auto kHelperTimeout = 18s;
constexpr std::size_t kMaxAddressBytes = 16384;
constexpr std::string_view kDefaultName = "视频号直播";
constexpr std::string_view kBadAddressText =
    "视频号捕获器返回的直播源地址无效：仅支持 http/https 直播地址";

// A missing key and a value of another type look the same to the caller: both give nothing.
std::optional<std::string> string_key(const base::json::Value& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Any Unicode white space or control character (C0, DEL, C1); invalid
// UTF-8 counts as well, since no parser should have to guess at it.
bool has_blank_or_control(std::string_view s) {
  // next_code_point moves the view forward, which is what ends the loop.
  while (!s.empty()) {
    auto c = resolve::text::next_code_point(s);
    if (!c) return true;
    if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f) || base::text::is_unicode_space(*c)) return true;
  }
  return false;
}

}  // namespace

CaptureReply read_capture_reply(const base::json::Value& v) {
  CaptureReply r;
  if (!v.is_object()) return r;
  auto ok = v.find("ok");
  // Only a JSON true counts as success; the string "true" or the number 1 leaves it false.
  r.ok = ok != v.end() && ok->is_boolean() && ok->get<bool>();
  r.stream_url = string_key(v, "streamUrl");
  r.message = string_key(v, "message");
  r.display_name = string_key(v, "displayName");
  r.identity = string_key(v, "identity");
  return r;
}

base::Status check_stream_address(std::string_view address) {
  // The size is tested first, so an overlong address is refused without being scanned or parsed.
  if (address.size() > kMaxAddressBytes || has_blank_or_control(address)) {
    return base::fail(std::string(kBadAddressText));
  }
  auto parsed = resolve::url::Url::parse(address);
  // The order matters: the parse result is tested before it is used, and the host before it is
  // read for the local-network test.
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") ||
      parsed->has_credentials() || !parsed->host() || parsed->host()->empty() ||
      resolve::net::is_local_network_host(*parsed->host())) {
    return base::fail(std::string(kBadAddressText));
  }
  return {};
}

base::Result<model::ResolveResult> capture_wechat(core::CoreState& core, std::stop_token stop) {
  // The wait ends early with false when a stop is requested, and the helper is then never started.
  if (!core.clock->sleep_for(stop, kSettleWait)) return base::fail("操作已取消");
  auto program = os::sidecar_path("wechat-capture");
  if (!program) return std::unexpected(program.error());
  // The helper reads a local window: it gets no proxy.
  auto out = os::run_sidecar(*program, {}, kHelperTimeout, "", stop);
  if (!out) return std::unexpected(out.error());
  // After a non-zero exit the reply is read from stderr, so a helper that fails can still deliver
  // its own message in the same JSON form.
  const std::string decoded =
      base::text::lossy_utf8(out->exit_code == 0 ? out->stdout_bytes : out->stderr_bytes);
  auto value = sites::wechat::first_json_line(decoded);
  if (!value) return base::fail("视频号捕获器没有返回有效结果");
  CaptureReply reply = read_capture_reply(*value);
  if (!reply.ok) return base::fail(reply.message.value_or("未捕获到视频号直播源"));
  const std::string stream_url = reply.stream_url.value_or("");
  std::string name(kDefaultName);
  // A name of blanks only keeps the default; any other name is stored as received, without
  // trimming.
  if (reply.display_name && !base::text::trim(*reply.display_name).empty())
    name = *reply.display_name;
  if (stream_url.empty()) return base::fail("捕获成功，但直播源地址为空");
  if (auto st = check_stream_address(stream_url); !st) return std::unexpected(st.error());

  model::Settings settings;
  {
    // The store is locked separately for loading the settings and for the insert, and each block
    // releases its lock at the end, so the two are never held together.
    auto db = core.store.lock();
    auto loaded = store::load_settings(*db);
    if (!loaded) return std::unexpected(loaded.error());
    settings = std::move(*loaded);
  }
  bool added = false;
  {
    auto db = core.store.lock();
    // The insert reports false when the room was already there. That is no error here and only
    // changes the message of the result.
    auto inserted =
        store::insert_room_if_absent(*db, core::room_identity(), name, stream_url, "wechat",
                                     settings.quality, settings.record_format, false);
    if (!inserted) return std::unexpected(inserted.error());
    added = *inserted;
  }

  model::ResolveResult r;
  r.live = true;
  r.platform = "wechat";
  r.stream_url = stream_url;
  r.room_name = name;
  r.account_id = reply.identity.value_or("");
  r.message = added ? "捕获成功，已加入视频号中心" : "该视频号直播已经在捕获中心";
  return r;
}

}  // namespace plumacast::sites::wechat
