// Pasted sources that allow one reader: the check that proves a source
// live keeps its connection for the recording, and while a room records,
// its card picture comes from the file being written, never from another
// connection to the source.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../core/command_fixture.hpp"
#include "../support/flv_source.hpp"
#include "../support/piece_server.hpp"
#include "../support/stream_source.hpp"
#include "plumacast/control/detection.hpp"
#include "plumacast/control/start.hpp"
#include "plumacast/control/thumbnails.hpp"
#include "plumacast/core/stops.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/stream_probe.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::core_test {
namespace {

using namespace std::chrono_literals;

class OneReader : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    auto db = core_->store.lock();
    auto s = store::load_settings(*db);
    ASSERT_TRUE(s);
    s->record_dir = record_dir_.string();
    s->ffmpeg_path = "/usr/bin/ffmpeg";
    s->reconnect_delay_seconds = 2;
    s->reconnect_max_attempts = 1;
    ASSERT_TRUE(store::write_settings(*db, *s));
    resolve::install_site_check(
        "direct", [](const resolve::ResolveHost&, const model::Room& room,
                     const model::Settings& settings, std::stop_token stop) {
          return resolve::probed_stream_answer(room, settings, std::move(stop));
        });
  }
  void TearDown() override {
    EXPECT_TRUE(core::background_tasks().wait_idle_for(120s));
    resolve::install_site_check("direct", {});
  }

  template <class F>
  bool eventually(F&& done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }
  std::shared_ptr<core::ActiveTask> active(const std::string& room_id) {
    std::lock_guard lock(core_->active_recordings.mutex);
    auto it = core_->active_recordings.value.find(room_id);
    return it == core_->active_recordings.value.end() ? nullptr : it->second;
  }
  // The size of the file the room's recording writes now.
  std::uintmax_t written(const std::string& room_id) {
    auto task = active(room_id);
    if (!task) return 0;
    std::string path;
    {
      std::lock_guard lock(task->current_file->mutex);
      path = task->current_file->path;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
  }
  bool finished() {
    return eventually([&] {
      std::lock_guard a(core_->active_recordings.mutex);
      std::lock_guard f(core_->finishing_recordings.mutex);
      return core_->active_recordings.value.empty() && core_->finishing_recordings.value.empty();
    });
  }
};

// ffmpeg serving one client: the check and the recording are one
// connection, started automatically or by hand.
TEST_F(OneReader, ASourceThatAllowsOneConnectionIsRecorded) {
  // Asked once here, so that the starts do not each wait for the probe.
  ASSERT_TRUE(recorder::mp4_muxer_supports_hybrid_fragmented(*core_, "/usr/bin/ffmpeg"));
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "automatic" : "manual");
    sql("DELETE FROM rooms; DELETE FROM recordings; DELETE FROM event_logs;");
    test_support::FlvSource source(30);
    ASSERT_TRUE(source.listening());
    add_room("r", "platform='direct', source='" + source.url() + "', auto_record=" +
                      (automatic ? "1" : "0") + ", watch_days='[]', name='直连'");
    if (automatic) {
      ASSERT_TRUE(control::auto_record_check("r", core_));
    } else {
      auto started = control::start_recording_command(core_, "r");
      ASSERT_TRUE(started) << started.error().message;
    }
    ASSERT_TRUE(active("r"));
    ASSERT_TRUE(eventually([&] { return written("r") > 64 * 1024; }))
        << sql("SELECT group_concat(event || ' ' || message || ' ' || details, char(10)) FROM "
               "event_logs;");
    ASSERT_TRUE(core::stop_recording_manual(*core_, "r", "main"));
    ASSERT_TRUE(finished());
    EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE room_id='r';"), "1\n");
    EXPECT_EQ(event_count("record_start_fail"), 0);
    const std::string file = sql("SELECT file_path FROM recordings WHERE room_id='r';");
    std::error_code ec;
    EXPECT_GT(std::filesystem::file_size(file.substr(0, file.size() - 1), ec), 64u * 1024);
  }
}

// While the room records, three card pictures cost the source no
// connection: the check's one is the recording's, and the pictures come
// from the file being written.
TEST_F(OneReader, ARecordingRoomsPictureComesFromItsFile) {
  ASSERT_TRUE(recorder::mp4_muxer_supports_hybrid_fragmented(*core_, "/usr/bin/ffmpeg"));
  test_support::TempDir dir;
  ASSERT_TRUE(test_support::make_test_flv(dir.path() / "src.flv", 30));
  std::ifstream in(dir.path() / "src.flv", std::ios::binary);
  const std::string flv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // About real time: a tenth of the file every 3 s, in tenths of that.
  test_support::PieceServer source([&](int) {
    test_support::PieceScript s;
    s.pieces = test_support::cut_into(flv, flv.size() / 100 + 1, 300ms);
    s.hold = true;
    return s;
  });
  ASSERT_TRUE(source.ready());
  add_room("r", "platform='direct', source='" + source.url() + "', auto_record=0, name='直连'");
  auto started = control::start_recording_command(core_, "r");
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(eventually([&] { return written("r") > 32 * 1024; }));
  EXPECT_EQ(source.accepted(), 1);
  for (int i = 0; i < 3; ++i) {
    auto picture = control::live_thumbnail(core_, "r");
    ASSERT_TRUE(picture) << picture.error().message;
    ASSERT_TRUE(*picture);
    EXPECT_TRUE((*picture)->starts_with("data:image/jpeg;base64,"));
  }
  EXPECT_EQ(source.accepted(), 1);
  ASSERT_TRUE(core::stop_recording_manual(*core_, "r", "main"));
  ASSERT_TRUE(finished());
}

// A room that does not record: its picture is read from the connection
// the check kept, so a source that allows one reader still gives one.
TEST_F(OneReader, APictureOfARoomThatDoesNotRecordTakesTheCheckedConnection) {
  test_support::FlvSource source(30);
  ASSERT_TRUE(source.listening());
  add_room("r", "platform='direct', source='" + source.url() + "', auto_record=0, name='直连'");
  auto picture = control::live_thumbnail(core_, "r");
  ASSERT_TRUE(picture) << picture.error().message;
  ASSERT_TRUE(*picture);
  EXPECT_TRUE((*picture)->starts_with("data:image/jpeg;base64,"));
}

}  // namespace
}  // namespace plumacast::core_test
