/*
 * Delivers a message as a desktop toast, a webhook post or both, and returns what went wrong as
 * one error. send_notification runs the channels one after the other on the calling thread, so it
 * can block for the length of the webhook exchange. send_webhook validates the address, posts the
 * body built by webhook_body and judges the bot's JSON reply. test_notification loads the stored
 * settings and then takes the same path.
 */
#include "plumacast/notify/notifications.hpp"

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "plumacast/core/truncate.hpp"
#include "plumacast/os/text.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::notify {
namespace {

constexpr std::size_t kReplyLimit = 64 * 1024;
constexpr std::size_t kServerTextChars = 200;

// The server's own words go into a sentence shown to the user: no control
// characters (a reply could reshape the text), at most 200 characters.
std::string server_text(std::string_view raw) {
  return core::truncate_chars(raw, kServerTextChars);
}

// True only for a JSON integer equal to 0: a missing member, the string "0" or the float 0.0 does
// not count as success.
bool integer_zero(const nlohmann::json& reply, const char* member) {
  auto it = reply.find(member);
  return it != reply.end() && it->is_number_integer() && it->get<std::int64_t>() == 0;
}

base::Status send_webhook(const model::Settings& settings, const std::string& title,
                          const std::string& body) {
  auto address = validate_webhook_url(settings.webhook_kind, settings.webhook_url);
  if (!address) return std::unexpected(address.error());
  const std::string payload = webhook_body(settings.webhook_kind, title + "\n" + body);

  resolve::net::ClientOptions options;
  options.timeout = std::chrono::seconds(12);
  // A redirect may only move within the validated bot host over https, so a
  // valid host cannot hand the message to anyone else.
  options.redirect = [host = address->host_or_empty()](const resolve::url::Url& target,
                                                       std::size_t requested) {
    return target.scheme() == "https" && target.host_or_empty() == host && requested < 5;
  };
  auto client = resolve::net::HttpClient::create(std::move(options));
  if (!client) return base::fail("无法初始化 Webhook 客户端");

  resolve::net::RequestOptions request;
  request.max_body = kReplyLimit;
  request.headers = {"Content-Type: application/json"};
  // The body is read for 2xx replies only, so the status must be tested before the body below;
  // otherwise an HTTP 500 would be reported as an unreadable reply.
  request.read_body_if = [](std::string_view, long status) {
    return status >= 200 && status <= 299;
  };
  auto response = client->post(address->serialize(), payload, request);
  if (!response) return base::fail("Webhook 连接失败，请检查地址和网络");
  if (response->status < 200 || response->status > 299)
    return base::fail("Webhook 返回 HTTP " + std::to_string(response->status));
  if (!response->body) return base::fail("Webhook 返回内容无法识别");
  // With exceptions switched off, malformed JSON comes back as a discarded value and does not
  // throw.
  nlohmann::json reply = nlohmann::json::parse(*response->body, nullptr, false);
  if (reply.is_discarded()) return base::fail("Webhook 返回内容无法识别");
  // A 2xx status alone is not success: the bot states its verdict in the body. For a kind other
  // than feishu, {"errcode":0} succeeds, while {"errcode":1,"errmsg":"x"} falls through and fails
  // with x as the reason.
  if (reply.is_object()) {
    if (settings.webhook_kind == "feishu") {
      if (integer_zero(reply, "code") || integer_zero(reply, "StatusCode")) return {};
    } else if (integer_zero(reply, "errcode")) {
      return {};
    }
  }
  std::string reason = "服务端拒绝了这条消息";
  if (reply.is_object()) {
    // The first member present decides, even when it is not a string; the general reason then
    // stays and later members are not tried.
    for (const char* member : {"errmsg", "msg", "StatusMessage"}) {
      auto it = reply.find(member);
      if (it == reply.end()) continue;
      if (it->is_string()) reason = server_text(it->get<std::string>());
      break;
    }
  }
  return base::fail("Webhook 发送失败：" + reason);
}

}  // namespace

std::string webhook_body(std::string_view kind, std::string_view text) {
  nlohmann::ordered_json doc;
  if (kind == "feishu") {
    doc["content"]["text"] = text;
    doc["msg_type"] = "text";
  } else {
    doc["msgtype"] = "text";
    doc["text"]["content"] = text;
  }
  // Invalid UTF-8 in the text is replaced with U+FFFD; the default handler would throw here.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Status send_notification(core::AppHandle& app, const model::Settings& settings,
                               const std::string& title, const std::string& body) {
  std::vector<std::string> errors;
  if (settings.system_notifications) {
    if (auto shown = app.show_toast(title, body); !shown)
      errors.push_back("系统通知失败：" + shown.error().message);
  }
  if (settings.webhook_enabled) {
    if (auto sent = send_webhook(settings, title, body); !sent)
      errors.push_back(sent.error().message);
  }
  if (errors.empty()) return {};
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "；") + e;
  return base::fail(joined);
}

base::Status test_notification(core::CoreState& core) {
  // The store lock is held only inside the lambda, so it is released before the slow sending
  // starts.
  base::Result<model::Settings> settings = [&] {
    auto lock = core.store.lock();
    return store::load_settings(*lock);
  }();
  if (!settings) return std::unexpected(settings.error());
  // With both channels off, send_notification would report success without sending anything, so
  // the test refuses first.
  if (!settings->system_notifications && !settings->webhook_enabled)
    return base::fail("请至少开启系统通知或 Webhook 通知");
  return send_notification(*core.app, *settings, "泰萨直播录屏通知测试",
                           "连接成功，之后会按你选择的事件发送录制通知。");
}

}  // namespace plumacast::notify
