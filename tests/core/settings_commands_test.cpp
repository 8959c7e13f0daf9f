/*
 * Checks saving the global settings: folders, proxy and webhook are tested before anything is
 * stored, and a save then reaches the login entry, running recordings and product tracking. Tests
 * usually load the stored settings, change a field, save and compare the result with the database.
 * A refused save is mostly checked by comparing dumps taken before and after it. The fixture swaps
 * in an app object that writes a real login entry below a private configuration folder, and the
 * folder picker is tested with a scripted answer.
 */
#include "plumacast/core/settings_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "plumacast/core/record_folders.hpp"
#include "plumacast/os/autostart.hpp"

namespace plumacast::core_test {
namespace {

namespace fs = std::filesystem;

// Start at login through the real XDG entry writer, under a private
// XDG_CONFIG_HOME.
struct AutostartApp : TestApp {
  os::AutostartEntry entry;
  // When set, registration fails before the entry file is touched, which lets a test see what a
  // save does with that failure.
  bool refuse = false;
  base::Result<bool> autostart_enabled() override { return os::autostart_enabled(entry); }
  base::Status set_autostart(bool enabled) override {
    if (refuse) return base::fail("refused");
    return os::set_autostart(entry, enabled);
  }
};

class SettingsCommands : public CommandTest {
 protected:
  // The order matters: the variable is set before the entry is worked out, so the entry lands in
  // the private folder, and the base set-up runs before core_ is given its new app.
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) old_xdg_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    CommandTest::SetUp();
    auto app = std::make_shared<AutostartApp>();
    app->entry =
        os::program_autostart_entry("com.plumacast.desktop", "Revuzoz Live Recorder").value();
    // Keeps the concrete type at hand, so a test can set refuse on the same object the core uses.
    autostart_app_ = app;
    core_->app = app;
  }
  // The environment belongs to the whole process. A variable that was not set before is removed
  // again, not left with an empty value.
  void TearDown() override {
    if (old_xdg_) {
      ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  // Returns a copy and gives the store lock back on return, so a test can change the settings and
  // save them without holding it.
  model::Settings stored() {
    auto lock = core().store.lock();
    return store::load_settings(*lock).value();
  }
  fs::path entry_file() const {
    // The identifier itself ends in "desktop", hence the doubled ending once the file extension is
    // added.
    return dir_.path() / "config" / "autostart" / "com.plumacast.desktop.desktop";
  }

  // Empty when the variable was not set at all, which is different from being set to an empty
  // text.
  std::optional<std::string> old_xdg_;
  std::shared_ptr<AutostartApp> autostart_app_;
};

TEST_F(SettingsCommands, FoldersAreTrimmedCreatedAndReadBack) {
  auto s = stored();
  const fs::path folder = dir_.path() / "new" / "videos";
  s.record_dir = "  " + folder.string() + "\t ";
  s.fallback_record_dir = " " + (dir_.path() / "fallback").string() + "  ";
  auto saved = core::save_settings(core(), s);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->record_dir, folder.string());
  EXPECT_EQ(saved->fallback_record_dir, (dir_.path() / "fallback").string());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(dir_.path() / "fallback"));  // never created here
  EXPECT_EQ(sql("SELECT json_extract(value,'$.record_dir') FROM app_state WHERE key='settings';"),
            folder.string() + "\n");
  EXPECT_EQ(sql("SELECT level,room_id,message FROM event_logs WHERE event='settings_saved';"),
            "info||录制守护设置已保存\n");
  // No recording is running, so there is no limit to update and nothing is logged about one.
  EXPECT_EQ(event_count("duration_limit_updated"), 0);

  const std::string before = dump();
  // The wide space U+3000 is trimmed like a tab or a plain space, which leaves no folder name at
  // all.
  s.record_dir = " \t\u3000";
  EXPECT_EQ(core::save_settings(core(), s).error().message, "录制目录不能为空");
  std::ofstream(dir_.path() / "plain-file") << "x";
  // A plain file stands where a parent folder would be needed, so the folder cannot be created.
  // The message quotes the path without the space put in front of it.
  const std::string blocked = (dir_.path() / "plain-file" / "videos").string();
  EXPECT_EQ(core::set_record_dir(core(), " " + blocked).error().message,
            "无法创建录制目录：" + blocked);
  EXPECT_EQ(dump(), before);

  auto moved = core::set_record_dir(core(), (dir_.path() / "other").string() + " ");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->record_dir, (dir_.path() / "other").string());
  // Setting the record folder alone leaves the fallback from the earlier save in place.
  EXPECT_EQ(moved->fallback_record_dir, (dir_.path() / "fallback").string());
}

// "Switch to the fallback folder" needs a folder to switch to: without one
// the save is refused and nothing changes; with one it is kept.
TEST_F(SettingsCommands, SwitchingToTheFallbackNeedsAFallbackFolder) {
  auto s = stored();
  s.record_dir = (dir_.path() / "videos").string();
  s.low_space_action = "switch";
  const std::string before = dump();
  // A fallback of nothing but blanks counts as missing, just like an empty one.
  for (const std::string blank : {"", " \t\u3000"}) {
    s.fallback_record_dir = blank;
    auto refused = core::save_settings(core(), s);
    ASSERT_FALSE(refused) << "fallback '" << blank << "'";
    EXPECT_EQ(refused.error().message, "请先选择备用录制目录");
    EXPECT_EQ(dump(), before);
  }
  s.fallback_record_dir = (dir_.path() / "fallback").string();
  auto saved = core::save_settings(core(), s);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->low_space_action, "switch");
  // A stop needs no fallback folder.
  s.low_space_action = "stop";
  s.fallback_record_dir.clear();
  EXPECT_TRUE(core::save_settings(core(), s));
}

// A folder read against the working folder would put the recordings
// wherever the program happened to start: refused before anything is made.
TEST_F(SettingsCommands, FoldersThatDependOnTheWorkingFolderAreRefused) {
  const fs::path work = dir_.path() / "work";
  fs::create_directories(work);
  const fs::path previous = fs::current_path();
  // Moving into an empty folder makes any folder created from a relative path show up in the check
  // at the end. The working folder is shared by the whole process, so the last line puts the old
  // one back.
  fs::current_path(work);
  const std::string root = dir_.path().string();
  // Only a whole path part of two dots is refused: "..hidden", "a..b" and "spare.." are ordinary
  // names and pass. A leading ~ is not expanded, so that path counts as relative. Surrounding
  // blanks are removed before the path is judged and quoted.
  struct Case {
    const char* command;  // "record", "fallback" or "set"
    std::string folder;
    std::string error;  // empty: accepted
  } cases[] = {
      {"record", "rel/x", "录制目录必须是以 / 开头的完整路径，且不能包含“..”：rel/x"},
      {"record", " ./x ", "录制目录必须是以 / 开头的完整路径，且不能包含“..”：./x"},
      {"record", root + "/a/../b",
       "录制目录必须是以 / 开头的完整路径，且不能包含“..”：" + root + "/a/../b"},
      {"record", root + "/a/..",
       "录制目录必须是以 / 开头的完整路径，且不能包含“..”：" + root + "/a/.."},
      {"fallback", "spare", "备用录制目录必须是以 / 开头的完整路径，且不能包含“..”：spare"},
      {"fallback", "../spare", "备用录制目录必须是以 / 开头的完整路径，且不能包含“..”：../spare"},
      {"set", "rel/y", "录制目录必须是以 / 开头的完整路径，且不能包含“..”：rel/y"},
      {"set", "~/videos", "录制目录必须是以 / 开头的完整路径，且不能包含“..”：~/videos"},
      {"set", root + "/..hidden/a..b", ""},
      {"fallback", root + "/spare..", ""},
  };
  for (const auto& c : cases) {
    // Taken anew on each pass, because an accepted case changes what is stored.
    const std::string before = dump();
    auto s = stored();
    // Begins as a failure only to have a value; one of the two branches below replaces it.
    base::Result<model::Settings> r = base::fail("");
    if (std::string_view(c.command) == "set") {
      r = core::set_record_dir(core(), c.folder);
    } else {
      (std::string_view(c.command) == "record" ? s.record_dir : s.fallback_record_dir) = c.folder;
      r = core::save_settings(core(), s);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.folder << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(dump(), before) << c.folder;
  }
  EXPECT_TRUE(fs::is_empty(work)) << "made in the working folder";
  // The accepted "set" case must really have made its folder, dots in the names included.
  EXPECT_TRUE(fs::is_directory(root + "/..hidden/a..b"));
  fs::current_path(previous);
}

// What would fail at every start or every notice is refused when saved,
// with the sentence of its use, and nothing is stored.
TEST_F(SettingsCommands, WhatWouldFailInUseIsRefusedAtSave) {
  // Saved once as it is, so each case below differs from accepted settings by its own change and
  // is refused for that reason.
  auto good = stored();
  good.record_dir = (dir_.path() / "videos").string();
  ASSERT_TRUE(core::save_settings(core(), good));
  const std::string bad_proxy =
      "代理地址无效，请在“设置 → HTTP 代理”填写形如 http://127.0.0.1:7890 的地址";
  const std::string read_only = folder_taking_no_file(dir_.path());
  const fs::path link = dir_.path() / "link-to-read-only";
  fs::create_directory_symlink(read_only, link);
  struct Case {
    std::string name;
    std::function<void(model::Settings&)> change;
    std::string error;
  };
  // A file address without a host fails as malformed, while one with a host gets as far as the
  // check of its type. The webhook cases switch the webhook on as well, because its address is not
  // judged while it is off. The lambdas that capture by reference are used only while read_only
  // and link still exist.
  const std::vector<Case> cases = {
      {"space", [](auto& s) { s.proxy = "abc def"; }, bad_proxy},
      {"crlf", [](auto& s) { s.proxy = "http://127.0.0.1:78\r\n90"; }, bad_proxy},
      {"tab", [](auto& s) { s.proxy = "http://127.0.0.1\t:7890"; }, bad_proxy},
      {"dash", [](auto& s) { s.proxy = "-x127.0.0.1:7890"; }, bad_proxy},
      {"dash host", [](auto& s) { s.proxy = "http://-proxy:7890"; }, bad_proxy},
      {"file", [](auto& s) { s.proxy = "file:///etc/passwd"; }, bad_proxy},
      {"file host", [](auto& s) { s.proxy = "file://host/"; },
       "代理地址的类型不受支持，请使用 HTTP、HTTPS 或 SOCKS 代理"},
      {"webhook http",
       [](auto& s) {
         s.webhook_enabled = true;
         s.webhook_url = "http://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k";
       },
       "Webhook 必须使用 HTTPS 地址"},
      {"webhook local",
       [](auto& s) {
         s.webhook_enabled = true;
         s.webhook_url = "https://127.0.0.1:8443/send";
       },
       "Webhook 地址与所选平台不匹配"},
      {"webhook empty", [](auto& s) { s.webhook_enabled = true; }, "Webhook 地址格式不正确"},
      {"read-only folder", [&](auto& s) { s.record_dir = read_only; },
       "录制目录无法写入：" + read_only},
      {"linked folder", [&](auto& s) { s.record_dir = link.string(); },
       "录制目录无法写入：" + link.string()},
      {"read-only fallback", [&](auto& s) { s.fallback_record_dir = read_only; },
       "备用录制目录无法写入：" + read_only},
  };
  for (const auto& c : cases) {
    const std::string before = dump();
    // Each case changes a fresh copy, so one bad value cannot carry over into the next.
    auto s = good;
    c.change(s);
    auto r = core::save_settings(core(), s);
    ASSERT_FALSE(r) << c.name;
    // Only the start is compared, which leaves room for further detail after the expected
    // sentence.
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.name << ": " << r.error().message;
    EXPECT_EQ(dump(), before) << c.name;
  }
  // What the checks accept is still saved: a plain proxy with a SOCKS
  // default port, a webhook switched off whatever its address, an enabled
  // official one.
  auto s = good;
  // Blanks around the address are accepted, unlike the blank inside "abc def" above.
  s.proxy = " 127.0.0.1:7890 ";
  s.webhook_url = "http://anything";
  ASSERT_TRUE(core::save_settings(core(), s));
  s.proxy = "socks5://127.0.0.1";
  s.webhook_enabled = true;
  // The kind has to fit the host of the address, or the save would be refused as a mismatch.
  s.webhook_kind = "wechat";
  s.webhook_url = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k";
  auto saved = core::save_settings(core(), s);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(stored().webhook_enabled);
}

TEST_F(SettingsCommands, StartAtLoginFollowsTheSetting) {
  auto s = stored();
  s.autostart_enabled = true;
  ASSERT_TRUE(core::save_settings(core(), s));
  ASSERT_TRUE(fs::exists(entry_file()));
  // Runs the desktop-file-validate program, which must be installed. The quotes keep a path with
  // spaces in one piece, and WEXITSTATUS takes the exit code out of the status that system
  // returns.
  std::string cmd = "desktop-file-validate '" + entry_file().string() + "' 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
  std::ifstream in(entry_file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line break in the searched text makes sure nothing follows the --autostart argument on the
  // Exec line.
  EXPECT_NE(text.find("Exec=" + os::self_executable().value().string() + " --autostart\n"),
            std::string::npos)
      << text;

  s.autostart_enabled = false;
  ASSERT_TRUE(core::save_settings(core(), s));
  EXPECT_FALSE(fs::exists(entry_file()));

  // A registration that fails stores nothing.
  autostart_app_->refuse = true;
  s.autostart_enabled = true;
  // Changed along with the switch, so that a partly stored save would show up in the settings row.
  s.max_hours = 9;
  const std::string before = sql("SELECT value FROM app_state WHERE key='settings';");
  // The user sees the command's own sentence, not the "refused" text from the app object.
  EXPECT_EQ(core::save_settings(core(), s).error().message, "无法启用开机自动启动");
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='settings';"), before);
}

TEST_F(SettingsCommands, InheritingRecordingsTakeTheGlobalLimit) {
  add_room("inherit");
  add_room("own", "max_duration_mode='custom', max_recording_seconds=600");
  auto inherit = start_active("inherit");
  auto own = start_active("own");
  // The task's limit is set by hand to match its row, since the loop below must leave it alone.
  own->duration_limit_seconds = 600;
  // Hours become seconds within the same bounds as for a room: 0.01 hours is 36 seconds and
  // becomes 60, 168 hours gives 604800, and 0 means no limit. The second 2.5 shows that a limit
  // can also come down again.
  struct Case {
    double max_hours;
    std::uint64_t limit;
  } cases[] = {{0, 0}, {0.01, 60}, {2.5, 9000}, {168, 604800}, {2.5, 9000}};
  int saves = 0;
  for (const auto& c : cases) {
    auto s = stored();
    s.max_hours = c.max_hours;
    ASSERT_TRUE(core::save_settings(core(), s));
    ++saves;
    EXPECT_EQ(inherit->duration_limit_seconds.load(), c.limit) << c.max_hours;
    EXPECT_EQ(own->duration_limit_seconds.load(), 600u);
    // Reads the newest row only. It counts one task although two are running, because the room
    // with its own limit is left out.
    EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='duration_limit_updated' ORDER BY id "
                  "DESC LIMIT 1;"),
              "任务数 1；上限 " + std::to_string(c.limit) + " 秒，0 表示不限\n");
  }
  // Saving the same value twice still logs it each time.
  EXPECT_EQ(event_count("duration_limit_updated"), saves);
  EXPECT_EQ(event_count("settings_saved"), saves);
}

TEST_F(SettingsCommands, StallRecoverySwitchReseedsOnlyNormalRecordings) {
  add_room("a");
  add_room("b");
  auto running = start_active("a");
  auto finishing = start_active("b");
  // Any value other than 0 would do here: a reset shows as 0, and an untouched recording keeps its
  // 3.
  running->health.state = 3;
  finishing->health.state = 3;
  // Marks this recording as already stopping, which keeps it out of the reset.
  finishing->stop_phase = 1;
  auto s = stored();
  ASSERT_TRUE(core::save_settings(core(), s));  // unchanged switch
  EXPECT_EQ(running->health.state, 3);
  // Flipped rather than set to a fixed value, so the save is a real change whatever the default
  // is.
  s.stall_recovery_enabled = !s.stall_recovery_enabled;
  ASSERT_TRUE(core::save_settings(core(), s));
  EXPECT_EQ(running->health.state, 0);
  EXPECT_EQ(finishing->health.state, 3);
}

TEST_F(SettingsCommands, ProductSwitchIsFollowed) {
  int started = 0, queued = 0;
  core::ProductFollow follow{[&] { ++started; }, [&] { ++queued; }};
  core::RunningProductSession running;
  running.finished->raise();  // its loop has already ended: the pause does not wait
  // A second handle on the flag that the copy in the map also uses, so the test can see the pause
  // from outside.
  auto session = running.cancel;
  {
    // The braces free the mutex before the save has to reach the same map.
    std::lock_guard l(core().product_running.mutex);
    core().product_running.value["rec"] = running;
  }
  auto s = stored();
  s.douyin_product_enabled = false;
  ASSERT_TRUE(core::save_settings_command(core(), s, follow));
  EXPECT_TRUE(session->load());  // paused on every save with the switch off
  s.douyin_product_enabled = true;
  ASSERT_TRUE(core::save_settings_command(core(), s, follow));
  ASSERT_TRUE(core::save_settings_command(core(), s, follow));
  // Three saves give one start: saving again with the switch already on does not start tracking a
  // second time, though it is queued again.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(queued, 2);
}

TEST_F(SettingsCommands, FolderPickerStartsWhereItShould) {
  const std::string stored_dir = core::current_record_dir(core());
  EXPECT_EQ(stored_dir, record_dir_.string());
  TestApp picker;
  // The byte \xff is not valid UTF-8. It has to come back as the replacement character U+FFFD,
  // whose three bytes are checked below.
  picker.picker_answer = std::optional<std::string>("/chosen/\xff");
  // A blank suggestion falls back to the stored folder as the place to open.
  auto r = core::choose_record_dir(picker, std::string("  "), stored_dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(picker.picker_start, stored_dir);
  // The first star opens the result, the second the optional folder inside it.
  EXPECT_EQ(**r, "/chosen/\xef\xbf\xbd");

  r = core::choose_record_dir(picker, (dir_.path() / "missing").string(), stored_dir);
  EXPECT_EQ(picker.picker_start, std::nullopt);  // still opens, at its own default
  // An empty answer stands for a picker closed without a choice. That is a success with no folder,
  // not an error.
  picker.picker_answer = std::optional<std::string>();
  r = core::choose_record_dir(picker, dir_.path().string(), stored_dir);
  EXPECT_EQ(picker.picker_start, dir_.path().string());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // One call for each of the three requests, including the one whose folder does not exist.
  EXPECT_EQ(picker.picker_calls, 3);
  EXPECT_EQ(sql("SELECT json_extract(value,'$.record_dir') FROM app_state WHERE key='settings';"),
            "");  // nothing was stored
}

}  // namespace
}  // namespace plumacast::core_test
