/*
 * Checks the exchange with the watch helper in both directions: the request that goes out as one
 * argument, and the limits and rules the reply has to meet. The HelperTest cases queue replies
 * with watch_steps, let run_helper start the helper, and look at the result or at the call log.
 * read_reply is tested on literal text without a process, as that is enough for malformed replies.
 */
#include "plumacast/sites/wechat/watch_helper.hpp"

#include <signal.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include "wechat_fixture.hpp"

namespace plumacast::wechat_test {
namespace {

using sites::wechat::run_helper;

// The values are hwnd, pid, started and name in that order, as the request texts below show.
const model::Binding kBinding{7, 4242, 99, "主播甲"};
const njson kBindingJson = {{"hwnd", 7}, {"pid", 4242}, {"started", 99}, {"name", "主播甲"}};

// Returns only what the command writes to stdout; the exit status is dropped. A pipe that cannot
// be opened also gives an empty string, so callers compare against the full expected text.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class HelperTest : public WechatTest {};

TEST_F(HelperTest, PollRequestIsCompactSortedUtf8InOneBase64Argument) {
  watch_steps(njson::array({says({{"ok", true}, {"state", "offline"}})}));
  auto r = run_helper(sites::wechat::make_request("poll", kBinding.name, &kBinding));
  ASSERT_TRUE(r) << r.error().message;
  const auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(log[0]["argv"].size(), 1u);
  const std::string arg = log[0]["argv"][0];
  // Only the standard base64 alphabet may occur, so line breaks and the URL variant with - and _
  // are ruled out. It also means the argument holds no quote that could end the quoted text in the
  // shell command below.
  EXPECT_EQ(
      arg.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  // Base64 turns 3 bytes into 4 characters and fills up the last group: 4 bytes give 8 characters,
  // two of them equals signs.
  EXPECT_EQ(arg.size() % 4, 0u);
  // This comparison is the one that proves the key order. The jq call further down sorts the keys
  // itself and would hide a wrong order.
  EXPECT_EQ(log[0]["request"],
            "{\"action\":\"poll\",\"binding\":{\"hwnd\":7,\"name\":\"主播甲\",\"pid\":4242,"
            "\"started\":99},\"consent\":true,\"name\":\"主播甲\"}");
  // An outside decoder reads the same request.
  EXPECT_EQ(shell("printf %s '" + arg + "' | base64 -d | jq -c -S ."),
            "{\"action\":\"poll\",\"binding\":{\"hwnd\":7,\"name\":\"主播甲\",\"pid\":4242,"
            "\"started\":99},\"consent\":true,\"name\":\"主播甲\"}\n");
  EXPECT_EQ(log[0]["proxy_env"], njson::array());
}

TEST_F(HelperTest, RestoreRequestCarriesTheTicketLast) {
  watch_steps(njson::array({says({{"ok", true}})}));
  // The values fill live_hwnd, live_pid, live_started and created_window. Sorting applies inside
  // the ticket too, so created_window moves to the front in the request.
  const model::Ticket ticket{11, 12, 13, true};
  ASSERT_TRUE(run_helper(sites::wechat::make_request("restore", "a", &kBinding, &ticket)));
  EXPECT_EQ(calls()[0]["request"],
            "{\"action\":\"restore\",\"binding\":{\"hwnd\":7,\"name\":\"主播甲\",\"pid\":4242,"
            "\"started\":99},\"consent\":true,\"name\":\"a\",\"ticket\":{\"created_window\":true,"
            "\"live_hwnd\":11,\"live_pid\":12,\"live_started\":13}}");
}

TEST_F(HelperTest, OutputSizeLimitIsExact) {
  const std::string reply = "{\"ok\":true,\"state\":\"offline\"}";
  // The two steps differ by a single byte of padding. 32768 is still accepted and the reply is
  // read as usual, while 32769 turns the same reply into an error.
  watch_steps(njson::array({njson{{"stdout", reply}, {"pad_stdout", 32768}},
                            njson{{"stdout", reply}, {"pad_stdout", 32769}}}));
  auto fits = run_helper(sites::wechat::make_request("bind", "a"));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->state, "offline");
  auto over = run_helper(sites::wechat::make_request("bind", "a"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "视频号值守组件返回过多数据，已停止操作");
}

TEST(HelperReply, StrictReading) {
  const std::string invalid = "视频号值守组件未返回有效结果，请检查后重新绑定";
  // 129 arrays inside the object make 130 levels. The brackets balance, so only the depth can be
  // the reason for refusal, and it counts even under the unknown key x.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  // A field that is present must have exactly the right type. 1.0 and 1e2 are whole in value but
  // not written as integers, and a pid of 4294967296 is one more than 32 unsigned bits hold. A
  // repeated key is refused in the reply itself and in the binding, and text before or after the
  // object is refused as well.
  const std::string not_valid[] = {
      "",
      "{\"ok\":true}\nsecond line",
      "log\n{\"ok\":true}",
      "{\"ok\":true,\"ok\":false}",
      "{\"ok\":true,\"binding\":{\"hwnd\":1,\"hwnd\":1,\"pid\":1,\"started\":1,\"name\":\"a\"}}",
      "{\"ok\":null}",
      "{\"state\":null}",
      "{\"ok\":1}",
      "{\"ok\":true,\"binding\":{\"hwnd\":1,\"pid\":-1,\"started\":1,\"name\":\"a\"}}",
      "{\"ok\":true,\"binding\":{\"hwnd\":1,\"pid\":4294967296,\"started\":1,\"name\":\"a\"}}",
      "{\"ok\":true,\"binding\":{\"hwnd\":1.0,\"pid\":1,\"started\":1,\"name\":\"a\"}}",
      "{\"ok\":true,\"binding\":{\"hwnd\":1e2,\"pid\":1,\"started\":1,\"name\":\"a\"}}",
      "{\"ok\":true,\"binding\":{\"hwnd\":1,\"pid\":1,\"started\":1}}",
      "{\"ok\":true,\"binding\":[1,1,1,\"a\"]}",
      "{\"ok\":true,\"ticket\":{\"live_hwnd\":1,\"live_pid\":1,\"live_started\":1}}",
      "{\"ok\":true,\"ticket\":{\"live_hwnd\":1,\"live_pid\":1,\"live_started\":1,"
      "\"created_window\":0}}",
      "{\"x\":" + deep + "}",
      "[true]",
  };
  for (const auto& text : not_valid) {
    auto r = sites::wechat::read_reply(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, invalid) << text;
  }
  // A missing field takes its default, unlike a null ok or state above, and white space around the
  // object does no harm.
  auto empty = sites::wechat::read_reply(" {} \n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, model::UiReply{});
  // Shows where the reading is lenient: unknown keys are skipped, even with a repeated key inside,
  // and a null binding counts as absent. The ticket's numbers sit at the ends of their ranges, so
  // a narrower type would change them.
  auto full = sites::wechat::read_reply(
      "{\"extra\":[{\"a\":1,\"a\":2}],\"ok\":true,\"state\":\"live\",\"code\":\"C\","
      "\"message\":\"m\",\"binding\":null,\"ticket\":{\"live_hwnd\":-9223372036854775808,"
      "\"live_pid\":4294967295,\"live_started\":9223372036854775807,\"created_window\":false,"
      "\"more\":{}}}");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_TRUE(full->ok);
  EXPECT_FALSE(full->binding);
  ASSERT_TRUE(full->ticket);
  EXPECT_EQ(full->ticket->live_pid, 4294967295u);
  EXPECT_EQ(full->ticket->live_hwnd, std::numeric_limits<std::int64_t>::min());
}

TEST_F(HelperTest, ExitCodeMattersOnlyForSuccess) {
  // Exit status 2 turns an ok reply into an error. The refusal with status 1 still arrives as a
  // result with ok false, so the caller can read its code and message.
  watch_steps(njson::array({says({{"ok", true}}, 2),
                            says({{"ok", false}, {"code", "NO_WINDOW"}, {"message", "m"}}, 1)}));
  auto abnormal = run_helper(sites::wechat::make_request("bind", "a"));
  ASSERT_FALSE(abnormal);
  EXPECT_EQ(abnormal.error().message, "视频号值守组件异常退出，未继续操作");
  auto refused = run_helper(sites::wechat::make_request("bind", "a"));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->code, "NO_WINDOW");
}

TEST_F(HelperTest, MissingHelperIsNamed) {
  os::set_lookup_base(dir_.path());
  auto r = run_helper(sites::wechat::make_request("bind", "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "缺少侧车程序：wechat-watch");
}

}  // namespace
}  // namespace plumacast::wechat_test
