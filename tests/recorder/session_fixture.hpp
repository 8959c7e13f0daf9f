#pragma once
// The fixture of the whole-recording tests: a real store, real ffmpeg, a
// scripted resolver that hands out loopback stream addresses, and the
// checks on what the session leaves behind.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../core/command_fixture.hpp"
#include "../support/flv_source.hpp"
#include "../support/loopback.hpp"
#include "../support/proc_scan.hpp"
#include "../support/recording_launcher.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/recorder/session.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FlvSource;

// A stream address that answers 404, as a room gone from its server does.
class MissingStream {
 public:
  MissingStream() {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~MissingStream() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.flv"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class SessionTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    // Every start asks ffmpeg's MP4 muxer, within the 5 s a launch allows,
    // once per core. A loaded machine or a sanitizer tree can miss that
    // limit, and a test would fail on a probe it does not test. Asked here
    // until it answers (a failed probe is not kept), the starts find the
    // real answer kept.
    for (int i = 0; i < 6; ++i) {
      if (recorder::mp4_muxer_supports_hybrid_fragmented(*core_, "/usr/bin/ffmpeg")) break;
    }
    core_->finalizer = test_support::stand_in_finalize;
    core_->notify_observer = [this](const model::Room&, const std::string& event,
                                    const std::string& title, const std::string&) {
      std::lock_guard lock(mutex_);
      notices_.push_back(event + "|" + title);
    };
    core_->resolver = [this](const resolve::ResolveHost&, const model::Room&,
                             const model::Settings&,
                             std::stop_token) -> base::Result<model::ResolveResult> {
      std::lock_guard lock(mutex_);
      ++resolves_;
      if (answers_.empty()) return base::fail("Server returned 404 Not Found");
      std::string url = answers_.front();
      if (answers_.size() > 1) answers_.erase(answers_.begin());
      if (url == "404") return base::fail("Server returned 404 Not Found");
      model::ResolveResult r;
      r.live = true;
      r.platform = platform_;
      r.stream_url = url;
      if (auto it = accounts_.find(url); it != accounts_.end()) r.account_id = it->second;
      if (auto it = sessions_.find(url); it != sessions_.end()) {
        r.live_session_id = it->second.first;
        r.live_page_url = it->second.second;
      }
      return r;
    };
  }
  void TearDown() override {
    // Sessions still running hold the core; the suite must not leave them.
    EXPECT_TRUE(background_tasks().wait_idle_for(30s));
    // No ffmpeg of the recording outlives its session.
    for (const auto& p : test_support::processes_naming(record_dir_.string())) {
      ADD_FAILURE() << p.dir << " " << p.cmdline;
    }
  }

  void settings(std::uint64_t delay, std::uint32_t attempts) {
    auto store = core_->store.lock();
    auto s = store::load_settings(*store);
    ASSERT_TRUE(s);
    s->record_dir = record_dir_.string();
    s->reconnect_delay_seconds = delay;
    s->reconnect_max_attempts = attempts;
    s->ffmpeg_path = "/usr/bin/ffmpeg";
    ASSERT_TRUE(store::write_settings(*store, *s));
  }
  void change_settings(const std::function<void(model::Settings&)>& change) {
    auto store = core_->store.lock();
    auto s = store::load_settings(*store);
    ASSERT_TRUE(s);
    change(*s);
    ASSERT_TRUE(store::write_settings(*store, *s));
  }
  // Waits (bounded) until `query` answers `expected`.
  bool wait_sql(const std::string& query, const std::string& expected, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (sql(query) == expected) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Waits (bounded) until the room's event log holds `event`.
  bool wait_event(const std::string& event, std::chrono::seconds limit) {
    return wait_sql(
        "SELECT count(*) > 0 FROM event_logs WHERE room_id='r1' AND event='" + event + "';", "1\n",
        limit);
  }
  void answer(std::vector<std::string> urls) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(urls);
  }
  std::shared_ptr<ActiveTask> active(const std::string& room) {
    std::lock_guard lock(core_->active_recordings.mutex);
    auto it = core_->active_recordings.value.find(room);
    return it == core_->active_recordings.value.end() ? nullptr : it->second;
  }
  // Waits (bounded) until the recording has its final row.
  bool wait_finished(const std::string& id, std::chrono::seconds limit = 90s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(core_->finishing_recordings.mutex);
        if (!core_->finishing_recordings.value.contains(id) && !active("r1")) {
          if (sql("SELECT status FROM recordings WHERE id='" + id + "';") != "校验中\n" &&
              sql("SELECT ended_at IS NOT NULL FROM recordings WHERE id='" + id + "';") == "1\n")
            return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Waits (bounded) until the recording's session is over, whether or not
  // it left a row.
  bool wait_ended(const std::string& id, std::chrono::seconds limit = 90s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(core_->finishing_recordings.mutex);
        if (!core_->finishing_recordings.value.contains(id) && !active("r1")) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string events() {
    return sql(
        "SELECT group_concat(event, ',') FROM (SELECT event FROM event_logs "
        "WHERE room_id='r1' ORDER BY id);");
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  static base::Result<os::Captured> capture(std::string program, std::vector<std::string> args) {
    os::Command cmd(std::move(program));
    cmd.args(args);
    os::CaptureOptions options;
    options.timeout = 60s;
    return os::run_capture(std::move(cmd), options);
  }
  double duration_of(const std::string& file) {
    auto out = capture("/usr/bin/ffprobe",
                       {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
    return out ? std::atof(out->out.c_str()) : -1;
  }
  std::string dimensions_of(const std::string& file) {
    auto out =
        capture("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=width,height", "-of", "csv=s=x:p=0", file});
    return out ? std::string(base::text::trim(out->out)) : "";
  }
  bool decodes(const std::string& file) {
    auto out = capture("/usr/bin/ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
    return out && out->status.success() && base::text::trim(out->err).empty();
  }
  std::string room() { return add_room("r1", "platform='direct', name='直连'"); }

  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::vector<std::string> notices_;
  int resolves_ = 0;
  std::string platform_ = "direct";
  std::map<std::string, std::string> accounts_;  // stream address -> account id
  // stream address -> live session id and live page
  std::map<std::string, std::pair<std::string, std::string>> sessions_;
};

}  // namespace plumacast::core
