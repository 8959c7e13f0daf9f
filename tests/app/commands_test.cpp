/*
 * Checks the command table from three sides: its declared interface against a stored listing, the
 * guard refusals over a bare state, and real command bodies over the fixture's core. describe
 * turns a spec into one line of text through type_word and guard_word, so a changed argument or
 * guard shows up as a differing line. The TableOverCore tests go through call, which sends one
 * invocation as the main window and returns "ok " or "err " followed by the reply's JSON. Tasks
 * run inline there, so effects can be checked through SQL, the dump or the core's own fields as
 * soon as call returns.
 */
#include "plumacast/app/commands.hpp"
#include "../support/folder_app.hpp"

#include <gtest/gtest.h>

#include "plumacast/logins/kuaishou/verify.hpp"
#include "plumacast/review/gpu/manifest.hpp"
#include "plumacast/sites/bigo/fetch.hpp"
#include "plumacast/sites/taobao/taobao.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "../core/command_fixture.hpp"

namespace plumacast::app {
namespace {

// The words have to match the listing letter for letter. A question mark stands for an optional
// argument and brackets for a list. describe names state, window and app itself before it asks
// here, and a kind without a case comes out as "?", which then shows in the compared line.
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

// An unguarded command gets "-" rather than nothing, so the guard stays the third word of the line
// and the reads start at the fourth. The switch has no default, which lets compiler warnings point
// at an enumerator without a word; the return below it serves values outside the enumeration.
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
  // Reads are printed in the order of the spec, so swapping two arguments counts as a difference.
  // A sync command without a guard that reads the text roomId and then the state gives "name sync
  // - roomId:text state". The three kinds that do not come from the page's arguments print no key.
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
  // The path is built from the source directory given at compile time, so the test does not depend
  // on the folder it is run from.
  std::ifstream in(std::string(PLUMACAST_SOURCE_DIR) + "/tests/fixtures/app/command_table.txt");
  ASSERT_TRUE(in);
  std::map<std::string, std::string> expected;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Lines are keyed by their first word; a line without a blank becomes its own key, since
    // substr with npos takes it whole. A name listed twice would overwrite its earlier line and
    // leave the count below 90.
    if (!line.empty()) expected[line.substr(0, line.find(' '))] = line;
  }
  // The loop further down walks the specs only, so a listed command that was dropped from the
  // table shows in these two counts and not there.
  ASSERT_EQ(expected.size(), 90u);
  auto specs = command_specs();
  EXPECT_EQ(specs.size(), 90u);
  int sync = 0, guarded = 0;
  for (const auto& c : specs) {
    auto it = expected.find(std::string(c.name));
    ASSERT_NE(it, expected.end()) << c.name;
    EXPECT_EQ(describe(c), it->second);
    // The comparison adds 0 or 1. Adding a command means changing the fixture, the two counts of
    // 90 and, depending on its kind, these totals; the guarded total also returns as the number of
    // replies in the next test.
    sync += c.run == Run::sync;
    guarded += c.guard != Guard::none;
  }
  EXPECT_EQ(sync, 36);
  EXPECT_EQ(guarded, 21);
}

using NoWindows = test_support::NoFolderApp;

// Sends each guarded command from the window "mini" and expects its guard's sentence back. Tasks
// are only collected here, so refusals from task commands arrive after the dispatch loop has
// ended.
TEST(CommandTable, GuardsRefuseTheMiniWindowAndUnbuiltBodiesSaySo) {
  std::vector<std::function<void()>> tasks;
  Dispatcher<AppState> d(build_commands(command_specs(), std::make_shared<NoWindows>()),
                         [&](std::function<void()> t) { tasks.push_back(std::move(t)); });
  // The state is never read by a guard refusal, so a state without a core
  // is enough here.
  d.managed().manage(std::make_shared<AppState>());
  // The callbacks fill this map by command name. They hold the map by reference, as it outlives
  // the tasks, but the name by value, because the loop's own string is gone when a collected task
  // runs.
  std::map<std::string, std::string> replies;
  for (const auto& c : command_specs()) {
    if (c.guard == Guard::none) continue;
    base::json::Value args = base::json::Value::object();
    // Text and boolean reads get filler values, so a body that decodes those before asking its
    // guard would still get as far as the guard.
    for (const auto& r : c.reads) {
      if (r.type == Arg::text) args[std::string(r.key)] = "x";
      if (r.type == Arg::boolean) args[std::string(r.key)] = true;
    }
    std::string name(c.name);
    ASSERT_TRUE(d.dispatch_command(
        {name, args, false, "mini", [&replies, name](Reply r) { replies[name] = r.json; }}));
  }
  // Sync commands have answered by now, and this lets the task commands answer too. As the map
  // holds one entry per name, 21 entries mean that no guarded command stayed silent.
  for (auto& t : tasks) t();
  ASSERT_EQ(replies.size(), 21u);
  EXPECT_EQ(replies["tiktok_login_status"], "\"TK 登录只允许由主界面本人操作\"");
  EXPECT_EQ(replies["bind_wechat_watch"], "\"视频号值守只允许从主界面操作\"");
  EXPECT_EQ(replies["clear_kuaishou_verification"], "\"快手验证只允许由主界面本人操作\"");
  EXPECT_EQ(replies["taobao_fetch_statuses"], "\"淘宝登录只允许由主界面操作\"");
  EXPECT_EQ(replies["logout_bigo"], "\"BIGO 登录只允许由主界面操作\"");
  EXPECT_EQ(replies["bigo_fetch_statuses"], "\"BIGO 登录只允许由主界面操作\"");

  // The command comes from the main window this time, and the failure is the one of an app without
  // windows. No task is run between dispatch and check, so the reply has to arrive during the
  // dispatch itself.
  std::optional<Reply> window_reply;
  ASSERT_TRUE(d.dispatch_command({"toggle_mini_window", base::json::Value::object(), false, "main",
                                  [&](Reply r) { window_reply = r; }}));
  ASSERT_TRUE(window_reply);
  EXPECT_FALSE(window_reply->ok);
}

// The real table over a real core, tasks run at once.
class TableOverCore : public core_test::CommandTest {
 protected:
  // The callback writes to a local variable by reference. That works because SetUp installs a
  // spawner that runs tasks at once; with a deferring one the reply would come after this function
  // had returned. A callback that never ran gives "no reply", which no expected text matches.
  std::string call(std::string name, base::json::Value args) {
    std::optional<Reply> reply;
    EXPECT_TRUE(dispatcher_->dispatch_command(
        {std::move(name), std::move(args), false, "main", [&](Reply r) { reply = r; }}));
    return reply ? (reply->ok ? "ok " : "err ") + reply->json : std::string("no reply");
  }
  void SetUp() override {
    // The base set-up goes first, because table() uses app_ and the managed state is built from
    // core_, both inherited members.
    core_test::CommandTest::SetUp();
    dispatcher_ = std::make_unique<Dispatcher<AppState>>(
        table(), [](std::function<void()> t) { t(); }, log_command_failure);
    // Has to happen before the first call: a body that asks for its state while none is managed
    // gets an error reply.
    dispatcher_->managed().manage(std::make_shared<AppState>(AppState{core_}));
  }
  std::vector<Command<AppState>> table() {
    auto commands = build_commands(command_specs(), app_);
    // One extra command beside the real ones, there to fail. Its message holds the test folder's
    // path, which gives the redaction test something that must stay out of the log.
    commands.push_back(
        {"throwing_body", Run::task, [this](Call<AppState>&) -> base::Result<std::string> {
           throw std::runtime_error("无法写入 " + dir_.path().string() + "/x.flv");
         }});
    return commands;
  }
  std::unique_ptr<Dispatcher<AppState>> dispatcher_;
};

// The page's reply keeps the full path, while the stored log row must lose it and still tell the
// cause.
TEST_F(TableOverCore, AThrowingBodyRepliesAndLogsOneRedactedRow) {
  const std::string reply = call("throwing_body", base::json::Value::object());
  EXPECT_EQ(reply, "err \"命令 throwing_body 执行时发生内部错误：无法写入 " + dir_.path().string() +
                       "/x.flv\"");
  // The query has no condition and the result is compared whole, so this also proves that the
  // failure left one row and nothing else was logged.
  EXPECT_EQ(sql("SELECT level,event,message FROM event_logs;"),
            "error|command_failed|命令 throwing_body 执行失败\n");
  const std::string details = sql("SELECT details FROM event_logs;");
  EXPECT_EQ(details.find(dir_.path().string()), std::string::npos) << details;
  EXPECT_NE(details.find("无法写入"), std::string::npos) << details;
  // The table still answers afterwards.
  EXPECT_EQ(call("get_snapshot", base::json::Value::object()).substr(0, 3), "ok ");
}

// The picker starts at the stored recording folder when the page passes
// none, and at the page's folder when it passes one.
TEST_F(TableOverCore, KuaishouFetchStatusesListTheRoomsLastStatus) {
  // log_fetch_mode gets no core here, so the status is kept outside the fixture. A room id used by
  // this test alone keeps it apart from entries of other tests.
  model::Room room;
  room.id = "ks-table";
  logins::kuaishou::log_fetch_mode(room, "anonymous", "fetching", "正在获取直播状态");
  logins::kuaishou::log_fetch_mode(room, "anonymous", "offline", "已确认未开播");
  const std::string reply = call("kuaishou_fetch_statuses", base::json::Value::object());
  ASSERT_TRUE(reply.starts_with("ok [")) << reply;
  // The expected text stops at the opening quote of checked_at because the time differs from run
  // to run. Searching instead of comparing whole leaves room for entries of other rooms.
  EXPECT_NE(
      reply.find(
          R"({"room_id":"ks-table","method":"anonymous","outcome":"offline","message":"已确认未开播","checked_at":")"),
      std::string::npos)
      << reply;
}

TEST_F(TableOverCore, TaobaoStatusAndFetchStatusesAnswerTheirJson) {
  // These statuses outlive the fixture, so they are cleared at the start for a known state and
  // again at the end for the tests that follow.
  sites::taobao::clear_fetch_statuses();
  EXPECT_EQ(
      call("taobao_login_status", base::json::Value::object()),
      R"(ok {"status":"idle","label":"未启用（可选）","message":"公开直播可匿名录制，需要验证时再启用网页会话","saved_at":"","source":"","window_open":false})");
  model::Room room;
  room.id = "tb-table";
  sites::taobao::log_fetch_mode(room, "", "paused", "淘宝会话正在清除，请稍后重试");
  const std::string reply = call("taobao_fetch_statuses", base::json::Value::object());
  // An empty method stays in the reply as an empty string and is not dropped.
  EXPECT_NE(
      reply.find(
          R"({"room_id":"tb-table","method":"","outcome":"paused","message":"淘宝会话正在清除，请稍后重试","checked_at":")"),
      std::string::npos)
      << reply;
  sites::taobao::clear_fetch_statuses();
}

TEST_F(TableOverCore, BigoFetchStatusesListTheRoomsRecord) {
  sites::bigo::reset_fetch_statuses();
  // Two steps of one fetch for the same room. The reply has to show the second outcome, offline.
  sites::bigo::log_fetch_mode(&core(), "bigo-table", "主播", "anonymous", "fetching",
                              "正在确认 BIGO 官方直播状态");
  sites::bigo::log_fetch_mode(&core(), "bigo-table", "主播", "anonymous", "offline",
                              "匿名获取 · BIGO已确认主播未开播");
  const std::string reply = call("bigo_fetch_statuses", base::json::Value::object());
  ASSERT_TRUE(reply.starts_with("ok [")) << reply;
  EXPECT_NE(
      reply.find(
          R"({"room_id":"bigo-table","method":"anonymous","outcome":"offline","message":"匿名获取 · BIGO已确认主播未开播","checked_at":")"),
      std::string::npos)
      << reply;
  // The step "fetching" leaves no log row, only the outcome does. The row puts the site and the
  // method's label before the message, and since the message passed in starts with that label too,
  // 匿名获取 appears twice.
  EXPECT_EQ(sql("SELECT level||'|'||message FROM event_logs WHERE event='bigo_fetch';"),
            "info|BIGO · 匿名获取 · 匿名获取 · BIGO已确认主播未开播\n");
  sites::bigo::reset_fetch_statuses();
}

// Settings the page sends with a member of the wrong kind are refused in a
// sentence that names the member, and nothing is stored.
TEST_F(TableOverCore, WrongTypedSettingsAreRefusedNamingTheMember) {
  const std::string before = dump();
  // Starts from complete default settings, so the one member changed next is the only reason for a
  // refusal.
  auto settings = base::json::parse(model::settings_to_json_value(model::default_settings("/tmp")),
                                    base::json::Repeats::last_wins)
                      .value();
  settings["min_free_space_gb"] = "很多";
  EXPECT_EQ(call("save_settings", base::json::Value{{"settings", settings}}),
            "err \"设置项“min_free_space_gb”的值无效，未保存任何更改\"");
  // Puts a valid number back first; otherwise the refusal could name this member instead of proxy.
  settings["min_free_space_gb"] = 10;
  settings["proxy"] = 7890;
  EXPECT_EQ(call("save_settings", base::json::Value{{"settings", settings}}),
            "err \"设置项“proxy”的值无效，未保存任何更改\"");
  // Settings that are no object have no member to name, so the general sentence is used.
  EXPECT_EQ(call("save_settings", base::json::Value{{"settings", "x"}}),
            "err \"设置内容格式不正确，未保存任何更改\"");
  // The dump taken before the first call still matches after three refusals, so none of them
  // stored a part of the settings.
  EXPECT_EQ(dump(), before);
}

TEST_F(TableOverCore, ChooseRecordDirStartsAtTheStoredFolder) {
  // The test app's picker hands back no folder, hence the null reply. What matters is the start
  // folder it recorded.
  EXPECT_EQ(call("choose_record_dir", base::json::Value::object()), "ok null");
  EXPECT_EQ(app_->picker_start, std::optional<std::string>(record_dir_.string()));
  const auto other = dir_.path() / "other";
  std::filesystem::create_directories(other);
  EXPECT_EQ(call("choose_record_dir", {{"currentDir", other.string()}}), "ok null");
  EXPECT_EQ(app_->picker_start, std::optional<std::string>(other.string()));
  EXPECT_EQ(app_->picker_calls, 2);
}

// The five transcode commands decode their arguments and answer through the
// table; the queued job shows in the snapshot.
TEST_F(TableOverCore, TranscodeCommandsAnswerThroughTheTable) {
  const auto source = dir_.path() / "节目.ts";
  std::ofstream(source) << "not really a stream";
  EXPECT_EQ(call("transcode_recording", {{"recordingId", "nope"}, {"mode", "h264"}}),
            "err \"录制记录不存在\"");
  // The only path given does not exist, so nothing is left to convert and the whole call is
  // refused instead of queuing an empty batch.
  EXPECT_EQ(call("start_transcodes", {{"paths", {(dir_.path() / "gone.ts").string()}},
                                      {"mode", "remux"},
                                      {"deleteSource", false}}),
            "err \"没有找到可转码的 TS、FLV、MKV、MP4 或 MOV 文件\"");
  const std::string queued =
      call("start_transcodes",
           {{"paths", {source.string()}}, {"mode", "h264"}, {"deleteSource", false}});
  ASSERT_EQ(queued.substr(0, 5), "ok [\"") << queued;
  // The reply reads ok ["id"], so the id starts after the 5 characters checked above and runs for
  // 36, the length of a UUID in text form.
  const std::string id = queued.substr(5, 36);
  const std::string snapshot = call("get_snapshot", base::json::Value::object());
  EXPECT_NE(snapshot.find("\"transcodes\":[{\"id\":\"" + id + "\""), std::string::npos) << snapshot;
  // The output name comes from the source's stem and the mode: 节目.ts with h264 becomes
  // 节目_H264.mp4.
  EXPECT_NE(snapshot.find("节目_H264.mp4"), std::string::npos) << snapshot;
  EXPECT_EQ(call("open_transcode", {{"jobId", "nope"}}), "err \"转码任务不存在\"");
  EXPECT_EQ(call("choose_transcode_files", base::json::Value::object()),
            "err \"当前运行环境没有界面窗口。\"");
  EXPECT_EQ(call("scan_transcode_directory", base::json::Value::object()),
            "err \"当前运行环境没有界面窗口。\"");
  // The job's worker runs on; it ends (failing on this file) before the
  // folder goes.
  EXPECT_TRUE(core::background_tasks().wait_idle_for(std::chrono::minutes(2)));
  // Taken after the wait and not before it: a worker that needs this mutex to post its end could
  // not finish while the test held it. at(0) throws on an empty list instead of reading past its
  // end.
  std::lock_guard lock(core_->transcode_jobs.mutex);
  EXPECT_EQ(core_->transcode_jobs.value.at(0).status, "失败");
}

// The player's two commands: the address of the bound recording, refusals
// as the page's texts, and the clear that drops the binding.
TEST_F(TableOverCore, SelectReviewMediaAnswersTheAddressAndClearDropsIt) {
  const auto file = dir_.path() / "a.mp4";
  std::ofstream(file) << "media";
  const std::string job = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // The rows are written straight to the store: a finished recording and a completed job that
  // share one file, which exists on disk.
  sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,ended_at,status,"
      "parts) VALUES('r1','room1','主播甲','douyin','" +
      file.string() + "','2026-01-02T03:04:05Z','2026-01-02T04:00:00Z','已完成','[]');");
  sql("INSERT INTO review_jobs(id,recording_id,file_path,status,processed_ms,total_ms,"
      "segment_count,error,created_at,updated_at) VALUES('" +
      job + "','r1','" + file.string() + "','completed',1000,1000,0,'','c','u');");

  // The job id is valid here, so the refusal can only come from the session.
  EXPECT_EQ(call("select_review_media", {{"jobId", job}, {"session", "x"}}),
            "err \"播放器会话无效\"");
  // This id differs from the session's in its last digit only. It is well formed but belongs to no
  // job, so the reply speaks of a missing transcript.
  EXPECT_EQ(call("select_review_media",
                 {{"jobId", "7c9e6679-7425-40de-944b-e07fc1f90ae8"}, {"session", session}}),
            "err \"逐字稿不存在\"");
  const std::string reply = call("select_review_media", {{"jobId", job}, {"session", session}});
  // Port and token are not known beforehand, so the prefix stops before the port and the later
  // search stops at "token=".
  const std::string prefix = "ok \"http://127.0.0.1:";
  ASSERT_EQ(reply.substr(0, prefix.size()), prefix) << reply;
  EXPECT_NE(reply.find("/review-media/" + job + "?session=" + session + "&token="),
            std::string::npos)
      << reply;
  {
    // The inner block releases the mutex before the next command runs on this same thread, which
    // may need it.
    std::lock_guard lock(core_->review.binding_mutex);
    EXPECT_TRUE(core_->review.binding);
  }
  // A session other than the bound one gets the same "ok null" but leaves the binding alone. The
  // call without a session, further down, drops it.
  EXPECT_EQ(call("clear_review_media", {{"session", "another"}}), "ok null");
  {
    std::lock_guard lock(core_->review.binding_mutex);
    EXPECT_TRUE(core_->review.binding);
  }
  EXPECT_EQ(call("clear_review_media", base::json::Value::object()), "ok null");
  std::lock_guard lock(core_->review.binding_mutex);
  EXPECT_FALSE(core_->review.binding);
}

// A build whose manifest offers no GPU set: both GPU commands say so, the
// configuration reports the processor only, and nothing is opened, picked
// or stored.
TEST_F(TableOverCore, GpuCommandsOfABuildWithoutASetSayTranscriptsUseTheProcessor) {
  if (review::gpu::builtin().offered()) GTEST_SKIP() << "this build offers a GPU set";
  // Dump, opened paths and picker count together show that the refusals came before any side
  // effect.
  const std::string before = dump();
  const std::string sentence = "err \"此版本未提供显卡组件，逐字稿使用处理器识别\"";
  EXPECT_EQ(call("download_review_gpu", base::json::Value::object()), sentence);
  EXPECT_EQ(call("install_review_gpu", base::json::Value::object()), sentence);
  const std::string config = call("review_config", base::json::Value::object());
  EXPECT_NE(config.find(R"("mode":"CPU")"), std::string::npos) << config;
  EXPECT_NE(config.find(R"("gpu_installed":false)"), std::string::npos) << config;
  EXPECT_NE(config.find(R"("gpu_offered":false)"), std::string::npos) << config;
  EXPECT_TRUE(app_->opened.empty());
  EXPECT_EQ(app_->picker_calls, 0);
  EXPECT_EQ(dump(), before);
}

// The product-tracking start answers through the table with its own texts.
TEST_F(TableOverCore, StartProductTrackingAnswersWithItsTexts) {
  base::json::Value args = base::json::Value::object();
  args["roomId"] = "r1";
  // No recording is running for r1 yet, and this is refused before the question whether the
  // feature is switched on.
  EXPECT_EQ(call("start_product_tracking", args), "err \"请先开始录制，再启动商品记录\"");
  add_room("r1");
  // With an active recording in place the first refusal no longer applies, and the next condition
  // answers instead.
  start_active("r1")->recording.recording_id = "rec1";
  EXPECT_EQ(call("start_product_tracking", args), "err \"请先在“商品”页面打开商品讲解记录功能\"");
}

}  // namespace
}  // namespace plumacast::app
