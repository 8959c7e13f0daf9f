// The restart of a room into a new recording, on a real store: a scripted
// resolver gives the re-resolutions their answers and the starter notes
// which room and stream a new recording would have been started with.

#include "plumacast/recorder/restart.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/command_fixture.hpp"
#include "plumacast/core/stop_holds.hpp"
#include "plumacast/recorder/reconnect_wait.hpp"
#include "plumacast/resolve/phrases.hpp"

namespace plumacast::core {
namespace {

// A test puts answers in script_, calls restart_into_new_recording and then compares started_, the
// room row, the event log and the check schedule. The room begins as restarting with no error, so
// a changed row is the restart's own doing.
class RestartTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    add_room("r1", "status='重新启动中', last_error=''");
    // "live" a live answer of the room's platform, "offline", "hold" an
    // error after the room got a stop hold, anything else an error.
    core_->resolver = [this](const resolve::ResolveHost&, const model::Room& room,
                             const model::Settings&,
                             std::stop_token) -> base::Result<model::ResolveResult> {
      std::string a;
      {
        // Held only while the script is read, so this lock is never held together with the one of
        // stop_holds below. An empty script gives an error, so a restart that resolves more often
        // than scripted sees a failure.
        std::lock_guard lock(mutex_);
        ++resolves_;
        a = script_.empty() ? "暂时无法确认" : script_.front();
        if (!script_.empty()) script_.erase(script_.begin());
      }
      model::ResolveResult r;
      r.platform = room.platform;
      if (a == "offline") return r;
      if (a == "hold") {
        // The hold is there before the error comes back, so the restart can tell a stop by the
        // user from a failed check.
        std::lock_guard lock(core_->stop_holds.mutex);
        register_stop_request(core_->stop_holds.value, "r1", "manual", "");
        return base::fail("检测已取消");
      }
      if (a != "live") return base::fail(a);
      r.live = true;
      r.stream_url = "http://127.0.0.1:9/new.flv";
      return r;
    };
  }

  recorder::RestartRequest request(std::string platform, bool automatic) {
    recorder::RestartRequest req;
    req.room.id = "r1";
    req.room.name = "主播 r1";
    req.room.platform = platform;
    req.resolved.platform = platform;
    req.resolved.live = true;
    // With old.flv here and new.flv in the resolver, started_ shows which stream was used.
    req.resolved.stream_url = "http://127.0.0.1:9/old.flv";
    req.settings.reconnect_delay_seconds = 1;
    req.settings.check_interval_seconds = 60;
    req.automatic = automatic;
    req.douyin = platform == "douyin";
    req.start = [this](const model::Room& room, const model::ResolveResult& r) -> base::Status {
      std::lock_guard lock(mutex_);
      // Noted before the error is returned, so a refused start is in started_ as well.
      started_.push_back(room.name + "|" + r.stream_url);
      if (!start_error_.empty()) return base::fail(start_error_);
      return {};
    };
    return req;
  }
  void script(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    script_ = std::move(answers);
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // There is no WHERE, so this expects one room at most. The result ends with a line break, which
  // the expected strings carry too.
  std::string room_row() { return sql("SELECT status || '|' || last_error FROM rooms;"); }
  std::string fail_details() {
    return sql("SELECT details FROM event_logs WHERE event='record_restart_fail';");
  }
  bool rescheduled_as_failure() {
    std::lock_guard lock(core_->check_schedule.mutex);
    auto it = core_->check_schedule.value.find("r1");
    return it != core_->check_schedule.value.end() && it->second.failures == 1;
  }

  // Guards script_, started_ and the counting in resolves_. The tests set start_error_ and read
  // resolves_ without it, between restarts.
  std::mutex mutex_;
  std::vector<std::string> script_;
  std::vector<std::string> started_;
  std::string start_error_;
  int resolves_ = 0;
};

TEST_F(RestartTest, PathsByPlatformAndMode) {
  EXPECT_EQ(restart_path(request("douyin", true)), recorder::RestartPath::douyin);
  // A manual Douyin recording restarts with the stream it had.
  EXPECT_EQ(restart_path(request("douyin", false)), recorder::RestartPath::immediate);
  EXPECT_EQ(restart_path(request("taobao", false)), recorder::RestartPath::taobao);
  auto from_result = request("direct", true);
  // The room says direct but its resolved stream says taobao, and that is enough for the taobao
  // path.
  from_result.resolved.platform = "taobao";
  EXPECT_EQ(restart_path(from_result), recorder::RestartPath::taobao);
  EXPECT_EQ(restart_path(request("bilibili", true)), recorder::RestartPath::immediate);
}

TEST_F(RestartTest, ImmediateRestartUsesTheOldStream) {
  recorder::restart_into_new_recording(core_, request("douyin", false));
  EXPECT_EQ(started(), std::vector<std::string>{"主播 r1|http://127.0.0.1:9/old.flv"});
  EXPECT_EQ(resolves_, 0);
  EXPECT_EQ(fail_details(), "");

  // A refused start is reported and backs the room's check off.
  start_error_ = "直播未开始";
  recorder::restart_into_new_recording(core_, request("bilibili", true));
  EXPECT_EQ(fail_details(), "直播未开始\n");
  EXPECT_EQ(sql("SELECT level || '|' || message FROM event_logs;"),
            "error|旧录像已安全收尾，但重新录制启动失败\n");
  EXPECT_TRUE(rescheduled_as_failure());
}

TEST_F(RestartTest, TaobaoOutcomesSetTheRoom) {
  // A case with a room row expects it as written; nullptr means the row is built from the last
  // error, since its status word depends on the error text.
  struct Case {
    std::vector<std::string> answers;
    const char* room;
    bool failed;
  } cases[] = {
      {{"offline", "offline"}, "未开播|\n", false},
      {{"hold"}, "已停止|\n", false},
      {{"淘宝直播页面暂时无法访问（TB_BUSY）", "淘宝直播页面暂时无法访问（TB_BUSY）"},
       nullptr,
       true},
  };
  for (const auto& c : cases) {
    // The old error text is put back each time, so an empty last_error in the result shows that
    // the restart cleared it.
    sql("UPDATE rooms SET status='重新启动中', last_error='旧文件正在后台校验，新录制正在启动';");
    sql("DELETE FROM event_logs;");
    {
      // The hold case leaves its hold behind, and with it the third case would end as stopped.
      std::lock_guard lock(core_->stop_holds.mutex);
      clear_stop_request(core_->stop_holds.value, "r1");
    }
    script(c.answers);
    recorder::restart_into_new_recording(core_, request("taobao", false));
    EXPECT_TRUE(started().empty());
    if (c.room) {
      EXPECT_EQ(room_row(), c.room);
    }
    if (c.failed) {
      // A third request would get the error of the empty script, so finding the scripted text here
      // also shows that the restart gave up after two attempts.
      const std::string expected =
          std::string(resolve::failure_status_word(c.answers.back(), "taobao")) + "|" +
          c.answers.back() + "\n";
      EXPECT_EQ(room_row(), expected);
      EXPECT_EQ(fail_details(), c.answers.back() + "\n");
    } else {
      EXPECT_EQ(fail_details(), "");
    }
  }
}

TEST_F(RestartTest, AFailedRestartBacksOffNoSoonerThanThePlatformAllows) {
  // The platform is bilibili in all three cases and the interval 15 s; only the source address
  // differs. It raises the delay after one failure to 60 s or 30 s, and the last case keeps the 15
  // s.
  struct Case {
    const char* source;
    std::uint64_t delay;
  } cases[] = {
      {"https://live.kuaishou.com/u/abc", 60},
      {"https://www.xiaohongshu.com/user/profile/5f1e2d3c4b5a", 30},
      {"https://live.bilibili.com/123", 15},
  };
  start_error_ = "直播未开始";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    {
      std::lock_guard lock(core_->check_schedule.mutex);
      core_->check_schedule.value.clear();
    }
    auto req = request("bilibili", true);
    req.room.source = c.source;
    req.settings.check_interval_seconds = 15;
    recorder::restart_into_new_recording(core_, req);
    std::lock_guard lock(core_->check_schedule.mutex);
    const auto& entry = core_->check_schedule.value.at("r1");
    EXPECT_EQ(entry.failures, 1u);
    EXPECT_EQ(entry.next_check_at - core_->schedule_now(), c.delay);
  }
}

TEST_F(RestartTest, TaobaoPassesItsRequestGateBetweenAttempts) {
  int gate_waits = 0;
  bool hold_in_gate = false;
  // The gate returns true to go on and false to give up. It captures this test's locals by
  // reference, so it has to be taken out again before the test returns, or a later wait would use
  // dead variables.
  recorder::install_reconnect_wait(
      "taobao", [&](CoreState& core, const std::string& room_id, std::stop_token) {
        ++gate_waits;
        if (!hold_in_gate) return true;
        // The user stops the room while the gate pauses.
        std::lock_guard lock(core.stop_holds.mutex);
        register_stop_request(core.stop_holds.value, room_id, "manual", "");
        return false;
      });
  script({"淘宝直播页面暂时无法访问（TB_BUSY）", "live"});
  recorder::restart_into_new_recording(core_, request("taobao", false));
  // One wait for two attempts: the gate stands between them, not before the first.
  EXPECT_EQ(gate_waits, 1);
  EXPECT_EQ(started(), std::vector<std::string>{"主播 r1|http://127.0.0.1:9/new.flv"});

  hold_in_gate = true;
  resolves_ = 0;
  script({"淘宝直播页面暂时无法访问（TB_BUSY）", "live"});
  recorder::restart_into_new_recording(core_, request("taobao", false));
  recorder::install_reconnect_wait("taobao", {});
  EXPECT_EQ(gate_waits, 2);
  // The count was reset, so 1 means that the scripted live answer was never fetched after the gate
  // refused. A stop by the user is not logged as a failure either.
  EXPECT_EQ(resolves_, 1);
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(room_row(), "已停止|\n");
  EXPECT_EQ(fail_details(), "");
}

TEST_F(RestartTest, ReResolvedStreamStartsTheStoredRoom) {
  sql("UPDATE rooms SET name='改名后' WHERE id='r1';");
  // One not-live answer alone does not count as offline.
  script({"offline", "live"});
  recorder::restart_into_new_recording(core_, request("taobao", false));
  // The name comes from the stored row, not from the request, which still says 主播 r1.
  EXPECT_EQ(started(), std::vector<std::string>{"改名后|http://127.0.0.1:9/new.flv"});

  // A room deleted meanwhile is not started, and nothing is reported.
  sql("DELETE FROM rooms;");
  script({"live"});
  // The answer is live, but with the row gone the starter isn't called.
  recorder::restart_into_new_recording(core_, request("taobao", false));
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(fail_details(), "");
}

TEST_F(RestartTest, DouyinAutomaticReportsTheLastFailure) {
  script({"抖音页面解析失败", "抖音直播间暂时无法访问"});
  recorder::restart_into_new_recording(core_, request("douyin", true));
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(resolves_, 2);
  // Two attempts gave two different errors, and the later one is reported.
  EXPECT_EQ(fail_details(), "抖音直播间暂时无法访问\n");
  EXPECT_TRUE(rescheduled_as_failure());
  // The room keeps its status until the next automatic check.
  EXPECT_EQ(room_row(), "重新启动中|\n");

  // Offline twice: nothing more happens.
  sql("DELETE FROM event_logs;");
  script({"offline", "offline"});
  recorder::restart_into_new_recording(core_, request("douyin", true));
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(fail_details(), "");
}

}  // namespace
}  // namespace plumacast::core
