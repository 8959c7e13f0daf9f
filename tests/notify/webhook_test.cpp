// The webhook channel against a loopback TLS server that answers for the
// bot hosts: the exact request bytes per kind, the reply rules, redirects
// and the address check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notify_fixture.hpp"
#include "plumacast/notify/notifications.hpp"

namespace plumacast::notify_test {
namespace {

// Spaces around the address are trimmed, the host is compared without regard to case and a port is
// allowed. The host must match as a whole: neither a subdomain in front nor a further domain
// behind the official name passes. One kind, feishu, has two hosts, and a host that belongs to
// another kind is refused as a mismatch.
TEST(WebhookAddress, OnlyHttpsOnTheKindsOfficialHost) {
  struct Case {
    const char* kind;
    const char* address;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"wechat", "  https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k  ", nullptr},
      {"wechat", "https://QYAPI.weixin.qq.com:8443/x", nullptr},
      {"dingtalk", "https://oapi.dingtalk.com/robot/send?access_token=t", nullptr},
      {"feishu", "https://open.feishu.cn/open-apis/bot/v2/hook/x", nullptr},
      {"feishu", "https://open.larksuite.com/open-apis/bot/v2/hook/x", nullptr},
      {"wechat", "not a url", "Webhook 地址格式不正确"},
      {"wechat", "", "Webhook 地址格式不正确"},
      {"wechat", "http://qyapi.weixin.qq.com/cgi-bin/webhook/send", "Webhook 必须使用 HTTPS 地址"},
      {"wechat", "https://oapi.dingtalk.com/robot/send", "Webhook 地址与所选平台不匹配"},
      {"wechat", "https://x.qyapi.weixin.qq.com/", "Webhook 地址与所选平台不匹配"},
      {"wechat", "https://qyapi.weixin.qq.com.evil.test/", "Webhook 地址与所选平台不匹配"},
      {"dingtalk", "https://open.feishu.cn/x", "Webhook 地址与所选平台不匹配"},
      {"feishu", "https://qyapi.weixin.qq.com/x", "Webhook 地址与所选平台不匹配"},
  };
  for (const auto& c : cases) {
    auto r = notify::validate_webhook_url(c.kind, c.address);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.address << ": " << (r ? "" : r.error().message);
    } else {
      // ASSERT, because the error can be read only from a refused address.
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().message, c.error) << c.address;
    }
  }
}

using WebhookTest = NotifyTest;

TEST_F(WebhookTest, RequestBytesPerKind) {
  struct Case {
    const char* kind;
    const char* host;
    const char* path;
    // In these raw strings \n and \" are the JSON escapes as they go over the wire, not a real
    // newline or quote. The comparison is byte for byte, so the order of the keys counts too.
    std::string body;
  } cases[] = {
      {"feishu", "open.feishu.cn", "/open-apis/bot/v2/hook/abc",
       R"({"content":{"text":"标题\n正文 \"引号\""},"msg_type":"text"})"},
      {"feishu", "open.larksuite.com", "/open-apis/bot/v2/hook/abc",
       R"({"content":{"text":"标题\n正文 \"引号\""},"msg_type":"text"})"},
      {"wechat", "qyapi.weixin.qq.com", "/cgi-bin/webhook/send",
       R"({"msgtype":"text","text":{"content":"标题\n正文 \"引号\""}})"},
      {"dingtalk", "oapi.dingtalk.com", "/robot/send",
       R"({"msgtype":"text","text":{"content":"标题\n正文 \"引号\""}})"},
  };
  for (const auto& c : cases) {
    // The success reply differs by kind: feishu reports its result in "code", the others in
    // "errcode".
    server_.answer(std::string(c.host) + c.path,
                   std::string(c.kind) == "feishu" ? R"({"code":0})" : R"({"errcode":0})");
    webhook(c.kind, std::string("https://") + c.host + c.path + "?key=k");
    const auto before = server_.log().size();
    // The first send takes its settings from the store through the core; the second below gets the
    // same values passed in directly and does not need them stored.
    auto sent = notify::test_notification(*core_);
    model::Settings s;
    s.system_notifications = false;
    s.webhook_enabled = true;
    s.webhook_kind = c.kind;
    s.webhook_url = std::string("https://") + c.host + c.path + "?key=k";
    // Title and text arrive as one string joined by a newline, which is what the expected bodies
    // contain.
    auto direct = notify::send_notification(*app_, s, "标题", "正文 \"引号\"");
    EXPECT_TRUE(sent) << c.kind << ": " << (sent ? "" : sent.error().message);
    EXPECT_TRUE(direct) << c.kind << ": " << (direct ? "" : direct.error().message);
    const auto log = server_.log();
    // One request from each send. The last entry is therefore the direct one, whose text this test
    // chose.
    ASSERT_EQ(log.size(), before + 2) << c.kind;
    const auto& req = log.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, "key=k");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, c.body) << c.kind;
  }
  // Toasts are switched off in both sends, so the webhook must not bring one up on the side.
  EXPECT_TRUE(app_->shown().empty());
}

TEST_F(WebhookTest, ReplyRules) {
  // Spaces after a JSON value are legal, so the last case is a valid success reply of 13 bytes
  // plus 1 MiB. What makes it unrecognizable is its size alone.
  const std::string big(1024 * 1024, ' ');
  struct Case {
    const char* kind;
    int status;
    // Success needs an integer zero in the kind's own field: 0.0, "0" and, for feishu, a zero in
    // "errcode" are all refused. feishu also accepts "StatusCode", with "StatusMessage" as its
    // text.
    std::string reply;
    std::string type;
    std::string error;  // empty: sent
  } cases[] = {
      {"wechat", 200, R"({"errcode":0,"errmsg":"ok"})", "application/json", ""},
      {"dingtalk", 200, R"({"errcode":0})", "application/json", ""},
      {"feishu", 200, R"({"code":0,"msg":"success"})", "application/json", ""},
      {"feishu", 200, R"({"StatusCode":0})", "application/json", ""},
      {"feishu", 200, R"({"errcode":0})", "application/json",
       "Webhook 发送失败：服务端拒绝了这条消息"},
      {"feishu", 200, R"({"code":19001,"msg":"param invalid"})", "application/json",
       "Webhook 发送失败：param invalid"},
      {"feishu", 200, R"({"StatusCode":1,"StatusMessage":"bad"})", "application/json",
       "Webhook 发送失败：bad"},
      {"wechat", 200, R"({"errcode":0.0})", "application/json",
       "Webhook 发送失败：服务端拒绝了这条消息"},
      {"wechat", 200, R"({"errcode":"0"})", "application/json",
       "Webhook 发送失败：服务端拒绝了这条消息"},
      {"wechat", 200, R"({"errcode":93000,"errmsg":"invalid webhook url"})", "application/json",
       "Webhook 发送失败：invalid webhook url"},
      {"wechat", 200, R"({"errcode":1,"errmsg":null,"msg":"text"})", "application/json",
       "Webhook 发送失败：服务端拒绝了这条消息"},
      {"dingtalk", 200, R"({"errcode":1,"errmsg":"a\u0007b\nc\u0085d"})", "application/json",
       "Webhook 发送失败：abcd"},
      {"dingtalk", 200, R"({"errcode":1,"errmsg":")" + std::string(300, 'x') + "\"}",
       "application/json", "Webhook 发送失败：" + std::string(200, 'x')},
      {"wechat", 200, "[]", "application/json", "Webhook 发送失败：服务端拒绝了这条消息"},
      {"wechat", 404, R"({"errcode":0})", "application/json", "Webhook 返回 HTTP 404"},
      {"wechat", 500, "oops", "text/plain", "Webhook 返回 HTTP 500"},
      {"wechat", 200, "<html><body>hi</body></html>", "text/html", "Webhook 返回内容无法识别"},
      {"wechat", 200, "{\"errcode\":0}" + big, "application/json", "Webhook 返回内容无法识别"},
  };
  for (const auto& c : cases) {
    // The reply is registered on one host of each kind, and the kind then decides which of them is
    // asked.
    server_.answer("qyapi.weixin.qq.com/hook", c.reply, c.status, c.type);
    server_.answer("oapi.dingtalk.com/hook", c.reply, c.status, c.type);
    server_.answer("open.feishu.cn/hook", c.reply, c.status, c.type);
    const std::string host = std::string(c.kind) == "feishu"     ? "open.feishu.cn"
                             : std::string(c.kind) == "dingtalk" ? "oapi.dingtalk.com"
                                                                 : "qyapi.weixin.qq.com";
    webhook(c.kind, "https://" + host + "/hook");
    auto r = notify::test_notification(*core_);
    const std::string& expected = c.error;
    if (expected.empty()) {
      EXPECT_TRUE(r) << c.reply << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().message, expected) << c.reply;
    }
  }
}

TEST_F(WebhookTest, RedirectsStayOnTheBotHost) {
  // Another host is never reached: its 307 is the final answer.
  server_.route("qyapi.weixin.qq.com/away", [](const httplib::Request&, httplib::Response& res) {
    // A 307 obliges the client to repeat the same method and body, which the second half of this
    // test relies on.
    res.status = 307;
    res.set_header("Location", "https://elsewhere.test/steal");
  });
  // The other host would answer with success, so a followed redirect would turn the expected
  // failure into a sent message.
  server_.answer("elsewhere.test/steal", R"({"errcode":0})");
  webhook("wechat", "https://qyapi.weixin.qq.com/away");
  auto r = notify::test_notification(*core_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Webhook 返回 HTTP 307");
  // The error shows how the send ended; the log shows that the message did not reach the other
  // host on the way.
  for (const auto& req : server_.log()) EXPECT_NE(req.host, "elsewhere.test");

  // On the same host the same POST goes on.
  server_.route("qyapi.weixin.qq.com/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    // A relative target stays on the bot host by definition, so this redirect may be followed.
    res.set_header("Location", "/final");
  });
  server_.answer("qyapi.weixin.qq.com/final", R"({"errcode":0})");
  webhook("wechat", "https://qyapi.weixin.qq.com/moved");
  EXPECT_TRUE(notify::test_notification(*core_));
  const auto log = server_.log();
  // back() on an empty log is undefined, hence ASSERT.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().path, "/final");
  EXPECT_EQ(log.back().method, "POST");
  // The doubled backslash searches for the two characters \n, the escaped newline inside the JSON
  // text. Finding it shows that the body survived the redirect along with the method.
  EXPECT_NE(log.back().body.find("泰萨直播录屏通知测试\\n连接成功"), std::string::npos)
      << log.back().body;
}

TEST_F(WebhookTest, UntrustedCertificateIsAConnectionFailure) {
  // Replaces the transport from SetUp: connections still lead to the loopback server, but its CA
  // file is not handed over, so the certificate cannot be verified. TearDown resets this one like
  // the other.
  resolve::net::test_hooks::set_transport({server_.connect_to(), ""});
  // A success reply stands ready, so the failure has to come from the connection and not from what
  // the bot says.
  server_.answer("qyapi.weixin.qq.com/hook", R"({"errcode":0})");
  webhook("wechat", "https://qyapi.weixin.qq.com/hook");
  auto r = notify::test_notification(*core_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Webhook 连接失败，请检查地址和网络");
}

}  // namespace
}  // namespace plumacast::notify_test
