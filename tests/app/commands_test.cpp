#include "plumacast/app/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace plumacast::lib {
namespace {

std::string type_word(Arg a) {
  switch (a) {
    case Arg::text:
      return "text";
    case Arg::boolean:
      return "bool";
    case Arg::u32:
      return "u32";
    case Arg::u64:
      return "u64";
    case Arg::opt_text:
      return "text?";
    case Arg::opt_u64:
      return "u64?";
    case Arg::text_list:
      return "[text]";
    case Arg::u8_list:
      return "[u8]";
    case Arg::settings:
      return "Settings";
    case Arg::options:
      return "Options";
    default:
      return "?";
  }
}

std::string guard_word(Guard g) {
  switch (g) {
    case Guard::none:
      return "-";
    case Guard::tiktok:
      return "TK";
    case Guard::bigo:
      return "BIGO";
    case Guard::taobao:
      return "Taobao";
    case Guard::wechat:
      return "WeChat";
    case Guard::kuaishou:
      return "Kuaishou";
  }
  return "?";
}

// "name run guard reads..." as the fixture lists the page's interface.
std::string describe(const CommandSpec& c) {
  std::string out =
      std::string(c.name) + (c.run == Run::sync ? " sync " : " task ") + guard_word(c.guard);
  for (const auto& r : c.reads) {
    out += ' ';
    if (r.type == Arg::state)
      out += "state";
    else if (r.type == Arg::window)
      out += "window";
    else if (r.type == Arg::app)
      out += "app";
    else
      out += std::string(r.key) + ":" + type_word(r.type);
  }
  return out;
}

TEST(CommandTable, MatchesTheInterfaceTheFrontEndCalls) {
  std::ifstream in(std::string(PLUMACAST_SOURCE_DIR) + "/tests/fixtures/app/command_table.txt");
  ASSERT_TRUE(in);
  std::map<std::string, std::string> expected;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) expected[line.substr(0, line.find(' '))] = line;
  }
  ASSERT_EQ(expected.size(), 89u);
  auto specs = command_specs();
  EXPECT_EQ(specs.size(), 89u);
  int sync = 0, guarded = 0;
  for (const auto& c : specs) {
    auto it = expected.find(std::string(c.name));
    ASSERT_NE(it, expected.end()) << c.name;
    EXPECT_EQ(describe(c), it->second);
    sync += c.run == Run::sync;
    guarded += c.guard != Guard::none;
  }
  EXPECT_EQ(sync, 35);
  EXPECT_EQ(guarded, 21);
}

struct NoWindows : core::AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
};

TEST(CommandTable, GuardsRefuseTheMiniWindowAndUnbuiltBodiesSaySo) {
  std::vector<std::function<void()>> tasks;
  Dispatcher<AppState> d(build_commands(command_specs(), std::make_shared<NoWindows>()),
                         [&](std::function<void()> t) { tasks.push_back(std::move(t)); });
  // The state is never read by a guard refusal, so a state without a core
  // is enough here.
  d.managed().manage(std::make_shared<AppState>());
  std::map<std::string, std::string> replies;
  for (const auto& c : command_specs()) {
    if (c.guard == Guard::none) continue;
    json::Value args = json::Value::object();
    for (const auto& r : c.reads) {
      if (r.type == Arg::text) args[std::string(r.key)] = "x";
      if (r.type == Arg::boolean) args[std::string(r.key)] = true;
    }
    std::string name(c.name);
    ASSERT_TRUE(d.dispatch_command(
        {name, args, false, "mini", [&replies, name](Reply r) { replies[name] = r.json; }}));
  }
  for (auto& t : tasks) t();
  ASSERT_EQ(replies.size(), 21u);
  EXPECT_EQ(replies["tiktok_login_status"], "\"TK 登录只允许由主界面本人操作\"");
  EXPECT_EQ(replies["bind_wechat_watch"], "\"视频号值守只允许从主界面操作\"");
  EXPECT_EQ(replies["clear_kuaishou_verification"], "\"快手验证只允许由主界面本人操作\"");
  EXPECT_EQ(replies["taobao_fetch_statuses"], "\"淘宝登录只允许由主界面操作\"");
  EXPECT_EQ(replies["logout_bigo"], "\"BIGO 登录只允许由主界面操作\"");

  std::optional<Reply> window_reply;
  ASSERT_TRUE(d.dispatch_command({"toggle_mini_window", json::Value::object(), false, "main",
                                  [&](Reply r) { window_reply = r; }}));
  ASSERT_TRUE(window_reply);
  EXPECT_FALSE(window_reply->ok);
}

}  // namespace
}  // namespace plumacast::lib
