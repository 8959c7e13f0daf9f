// The shell's rules that need no display: the process-failure rate guard,
// the crash report's form, the automatic-launch argument and the addresses
// the browser may be handed.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "plumacast/app/shell/config.hpp"
#include "plumacast/app/shell/panic.hpp"
#include "plumacast/app/shell/shell.hpp"
#include "plumacast/app/shell/ui_guard.hpp"

namespace plumacast {
namespace {

using app::shell::ProcessFailure;
using app::shell::RecoveryAction;
using app::shell::RecoveryGuard;

struct Step {
  ProcessFailure kind;
  std::uint64_t at;
  RecoveryAction expected;
};

void run_steps(const std::vector<Step>& steps, bool exiting = false) {
  RecoveryGuard guard;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto got = app::shell::recovery_rate_guard(guard, steps[i].kind, steps[i].at, exiting);
    EXPECT_EQ(app::shell::action_word(got), app::shell::action_word(steps[i].expected))
        << "step " << i << " at " << steps[i].at;
  }
}

TEST(RecoveryRateGuard, ReloadsAreSpacedBudgetedAndReportsRateLimited) {
  constexpr auto R = ProcessFailure::RendererExited;
  constexpr auto U = ProcessFailure::RendererUnresponsive;
  constexpr auto G = ProcessFailure::GpuExited;
  using A = RecoveryAction;
  // Four crashes 40 s apart: three reloads, the fourth only logged.
  run_steps({{R, 0, A::Reload}, {R, 40, A::Reload}, {R, 80, A::Reload}, {R, 120, A::Report}});
  // Two crashes 10 s apart: the second is neither reloaded nor logged.
  run_steps({{R, 0, A::Reload}, {R, 10, A::Ignore}});
  // A hang is reloaded once it has lasted 15 s; a report past 60 s starts a new hang.
  run_steps({{U, 0, A::Report}, {U, 20, A::Reload}});
  run_steps({{U, 0, A::Report}, {U, 61, A::Report}, {U, 70, A::Ignore}, {U, 76, A::Reload}});
  // A GPU exit is logged at most every 30 s and never reloads.
  run_steps({{G, 0, A::Report}, {G, 29, A::Ignore}, {G, 30, A::Report}});
  // The life budget: after three reloads, even 300 s later, only reports.
  run_steps({{R, 0, A::Reload}, {R, 30, A::Reload}, {R, 60, A::Reload}, {R, 1000, A::Report}});
  // While exiting, nothing.
  run_steps({{R, 0, A::Ignore}, {G, 100, A::Ignore}}, true);
}

// A heartbeat's silence is a hang that has already lasted its length: the
// page is reloaded at once, within the same budget as any other reload.
TEST(RecoveryRateGuard, ASilentPageIsReloadedAtOnceWithinTheBudget) {
  constexpr auto U = ProcessFailure::RendererUnresponsive;
  using A = RecoveryAction;
  struct Step {
    bool silent;  // a heartbeat's 15 s of silence, else WebKit's report
    std::uint64_t at;
    RecoveryAction expected;
  };
  const std::vector<std::vector<Step>> cases = {
      // At the first silence, with no report of WebKit's before.
      {{true, 100, A::Reload}},
      // A report of WebKit's a moment before does not delay it.
      {{false, 100, A::Report}, {true, 103, A::Reload}},
      // Never two reloads within 30 s; silence again later reloads again.
      {{true, 100, A::Reload}, {true, 120, A::Ignore}, {true, 130, A::Reload}},
      // A silence only 10 s after the guard began counts only as long.
      {{true, 10, A::Report}, {true, 15, A::Reload}},
      // The life budget holds.
      {{true, 100, A::Reload},
       {true, 140, A::Reload},
       {true, 180, A::Reload},
       {true, 600, A::Report}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    RecoveryGuard guard;
    for (std::size_t i = 0; i < cases[c].size(); ++i) {
      const Step& step = cases[c][i];
      auto got = step.silent ? app::shell::page_silent(guard, step.at, 15, false)
                             : app::shell::recovery_rate_guard(guard, U, step.at, false);
      EXPECT_EQ(app::shell::action_word(got), app::shell::action_word(step.expected))
          << "case " << c << " step " << i;
    }
  }
  RecoveryGuard exiting;
  EXPECT_EQ(app::shell::page_silent(exiting, 100, 15, true), RecoveryAction::Ignore);
}

// The first close says recording goes on only while something records.
TEST(CloseNotice, SaysWhatGoesOnInTheBackground) {
  const struct {
    std::size_t recordings;
    bool watching;
    const char* said;
  } cases[] = {
      {2, true, "窗口已收起到托盘，录制照常进行。"},
      {1, false, "窗口已收起到托盘，录制照常进行。"},
      {0, true, "窗口已收起到托盘，当前没有录制，自动值守照常进行。"},
      {0, false, "窗口已收起到托盘，当前没有录制。"},
  };
  for (const auto& c : cases) {
    const std::string body = app::shell::close_notice_body(c.recordings, c.watching);
    EXPECT_TRUE(body.starts_with(c.said)) << body;
    EXPECT_TRUE(body.ends_with("要结束程序，请在托盘菜单中选择“退出”。")) << body;
  }
}

TEST(PanicReport, ThreeLinesWithLocalTimeLocationAndMessage) {
  using namespace std::chrono;
  auto at = sys_days{2026y / 3 / 1} + 12h + 15min + 7s + 125ms;
  std::string report = app::shell::panic_report(at, "src/x.cpp", 42, "出错了");
  auto first_break = report.find('\n');
  std::string time = report.substr(0, first_break);
  EXPECT_EQ(report.substr(first_break), "\nlocation=src/x.cpp:42\nmessage=出错了\n");
  // The local form of the instant, with as many fraction digits as needed.
  EXPECT_NE(time.find(":07.125"), std::string::npos) << time;
  EXPECT_TRUE(time.ends_with(":00") || time.ends_with(":30") || time.ends_with(":45")) << time;
  EXPECT_EQ(app::shell::panic_report(at, "a.cpp", 1, "").substr(first_break),
            "\nlocation=a.cpp:1\nmessage=未知内部异常\n");
  auto whole = sys_days{2026y / 3 / 1} + 1s;
  EXPECT_EQ(app::shell::rfc3339_local(whole).find('.'), std::string::npos);
  EXPECT_NE(app::shell::rfc3339_local(whole + 1500us).find(".001500"), std::string::npos);
  EXPECT_NE(app::shell::rfc3339_local(whole + 1ns).find(".000000001"), std::string::npos);
}

TEST(LaunchArguments, OnlyTheExactWordIsAnAutomaticLaunch) {
  EXPECT_TRUE(app::shell::launched_by_autostart({"--autostart"}));
  EXPECT_TRUE(app::shell::launched_by_autostart({"x", "--autostart"}));
  for (const char* near : {"--autostart=1", "--AUTOSTART", "--autostart ", "-autostart", ""})
    EXPECT_FALSE(app::shell::launched_by_autostart({near})) << near;
  EXPECT_FALSE(app::shell::launched_by_autostart({}));
}

// Help and version answer any position of their word; the program starts
// only with no argument or the automatic launch's; anything else (look-alikes
// included) is refused before it, with the usage and exit code 2.
TEST(CommandLine, HelpAndVersionAnswerAndAnythingElseIsRefused) {
  const std::filesystem::path data = "/home/u/.local/share/com.plumacast.desktop";
  struct Case {
    std::vector<std::string> args;
    const char* kind;  // "help", "version", "refused" or "none"
  };
  const Case cases[] = {
      {{"--help"}, "help"},
      {{"-h"}, "help"},
      {{"--autostart", "-h"}, "help"},
      {{"--version"}, "version"},
      {{"-V"}, "version"},
      {{"-V", "--help"}, "version"},
      {{}, "none"},
      {{"--autostart"}, "none"},
      {{"--autostart", "--autostart"}, "none"},
      {{"--HELP"}, "refused"},
      {{"-help"}, "refused"},
      {{"--version=1"}, "refused"},
      {{"-v"}, "refused"},
      {{"--autostart=1"}, "refused"},
      {{"--bogus", "--help"}, "refused"},
      {{"--autostart", "https://live.example/room"}, "refused"},
      {{""}, "refused"},
  };
  for (const auto& c : cases) {
    const auto answer = app::shell::command_line_answer(c.args, data);
    std::string words;
    for (const auto& a : c.args) words += a + " ";
    const std::string kind = c.kind;
    if (kind == "none") {
      EXPECT_FALSE(answer.has_value()) << words;
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << words;
    if (kind == "refused") {
      EXPECT_EQ(answer->exit_code, 2) << words;
      EXPECT_TRUE(answer->text.starts_with("plumacast: 无法识别的参数 “")) << answer->text;
      EXPECT_NE(
          answer->text.find("Usage: plumacast [--autostart] [-h | --help] [-V | --version]\n"),
          std::string::npos)
          << answer->text;
      continue;
    }
    EXPECT_EQ(answer->exit_code, 0) << words;
    EXPECT_TRUE(answer->text.starts_with("plumacast (Revuzoz Live Recorder) 1.8.60\n"))
        << answer->text;
    if (kind == "version") {
      EXPECT_EQ(answer->text, "plumacast (Revuzoz Live Recorder) 1.8.60\n") << words;
    } else {
      for (const char* part :
           {"用法：plumacast [--autostart]", "Usage: plumacast [--autostart]", "-h, --help",
            "-V, --version",
            "数据文件夹 / Data folder: /home/u/.local/share/com.plumacast.desktop\n"})
        EXPECT_NE(answer->text.find(part), std::string::npos) << part << "\n" << answer->text;
    }
  }
  // The refused word is shown as typed, but can do nothing to the terminal.
  const auto escape = app::shell::command_line_answer({"--x\x1b[2J\x07"}, data);
  ASSERT_TRUE(escape.has_value());
  EXPECT_NE(escape->text.find("“--x?[2J?”"), std::string::npos) << escape->text;
}

// The default recording folder by the XDG rule: the named Videos folder,
// else $HOME/Videos (never a hidden folder under the data folder just
// because the user-dirs file is missing).
TEST(DataFolder, VideosFolderByTheXdgRule) {
  struct Case {
    const char* videos;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/home/u/视频", "/home/u", "/home/u/视频/泰萨直播录屏"},
      {nullptr, "/home/u", "/home/u/Videos/泰萨直播录屏"},
      {"", "/home/u", "/home/u/Videos/泰萨直播录屏"},
      {"/home/u/\xff", "/home/u", "/data/app/泰萨直播录屏"},
      {nullptr, nullptr, "/data/app/泰萨直播录屏"},
      {nullptr, "", "/data/app/泰萨直播录屏"},
      {nullptr, "/home/\xfe", "/data/app/泰萨直播录屏"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::shell::data_dir_for(c.videos, c.home, "/data/app"),
              std::filesystem::path(c.expected))
        << (c.videos ? c.videos : "(none)") << " " << (c.home ? c.home : "(none)");
  }
}

// Only a web address reaches the default handler: a file, a program's
// scheme or a bare scheme is refused before anything is launched.
TEST(DesktopOpenUri, RefusesEverythingButHttps) {
  app::shell::DesktopApp app("/nonexistent");
  for (const char* uri : {"http://127.0.0.1/set.zip", "file:///etc/passwd", "https://",
                          "HTTPS://example.invalid/", "javascript:alert(1)", " https://x/", ""}) {
    auto st = app.open_uri(uri);
    ASSERT_FALSE(st) << uri;
    EXPECT_EQ(st.error().message, "只能打开 https 地址") << uri;
  }
}

}  // namespace
}  // namespace plumacast
