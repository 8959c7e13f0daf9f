/*
 * Turns one request object into a single command-line argument for the wechat-watch sidecar and
 * its standard output into a typed reply. run_helper drives the path: the object built by
 * make_request goes through encode_request, and the output passes a size limit and then
 * read_reply, which refuses a malformed reply as a whole with one fixed text. Nothing is kept from
 * one run to the next.
 */
#include "plumacast/sites/wechat/watch_helper.hpp"

#include <chrono>
#include <set>

#include <openssl/evp.h>

#include "plumacast/os/sidecar.hpp"

namespace plumacast::sites::wechat {

namespace {

using namespace std::chrono_literals;

constexpr auto kWatchHelperTimeout = 20s;
constexpr std::string_view kInvalidReplyText = "视频号值守组件未返回有效结果，请检查后重新绑定";

// Finds something only in a value parsed with Repeats::keep, where both entries of a repeated key
// are still there to be met. The argument must be an object.
bool has_repeated_key(const base::json::Value& object) {
  std::set<std::string_view> seen;
  for (const auto& [key, value] : object.get_ref<const base::json::Value::object_t&>()) {
    if (!seen.insert(key).second) return true;
  }
  return false;
}

// A nested record may be absent or null; when present it is an object with
// no repeated key (the record reader checks its fields).
bool nested_record_ok(const base::json::Value& reply, std::string_view key) {
  for (const auto& [k, v] : reply.get_ref<const base::json::Value::object_t&>()) {
    if (k != key || v.is_null()) continue;
    if (!v.is_object() || has_repeated_key(v)) return false;
  }
  return true;
}

}  // namespace

base::json::Value make_request(std::string_view action, std::string_view name,
                               const model::Binding* binding, const model::Ticket* ticket) {
  base::json::Value v = base::json::Value::object();
  v["action"] = std::string(action);
  if (binding) v["binding"] = model::binding_to_json(*binding);
  v["consent"] = true;
  v["name"] = std::string(name);
  if (ticket) v["ticket"] = model::ticket_to_json(*ticket);
  return v;
}

std::string encode_request(const base::json::Value& request) {
  const std::string text =
      request.dump(-1, ' ', false, base::json::Value::error_handler_t::replace);
  // Base64 writes 4 characters for every 3 bytes begun: 4 bytes of text need 4 * ((4 + 2) / 3) =
  // 8. EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

base::Result<model::UiReply> read_reply(std::string_view output) {
  auto parsed = base::json::parse(output, base::json::Repeats::keep);
  // The object test has to come first, since the key checks read the value as an object.
  if (!parsed || !parsed->is_object() || has_repeated_key(*parsed) ||
      !nested_record_ok(*parsed, "binding") || !nested_record_ok(*parsed, "ticket")) {
    return base::fail(std::string(kInvalidReplyText));
  }
  model::UiReply reply;
  if (auto st = model::read_into(reply, *parsed); !st)
    return base::fail(std::string(kInvalidReplyText));
  return reply;
}

base::Result<model::UiReply> run_helper(base::json::Value request, std::stop_token stop) {
  auto program = os::sidecar_path("wechat-watch");
  if (!program) return std::unexpected(program.error());
  const std::string argument = encode_request(request);
  auto out = os::run_sidecar(*program, {argument}, kWatchHelperTimeout, "", std::move(stop));
  if (!out) return std::unexpected(out.error());
  if (out->stdout_bytes.size() > kMaxReplyBytes) {
    return base::fail("视频号值守组件返回过多数据，已停止操作");
  }
  auto reply = read_reply(out->stdout_bytes);
  if (!reply) return reply;
  // A success is believed only with exit code 0. A reply with ok false passes whatever the exit
  // code, so its message and code still reach the caller.
  if (reply->ok && out->exit_code != 0) return base::fail("视频号值守组件异常退出，未继续操作");
  return reply;
}

}  // namespace plumacast::sites::wechat
