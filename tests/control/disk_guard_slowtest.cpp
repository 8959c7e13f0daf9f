// The disk guard on real volumes: small tmpfs mounts in a private mount
// namespace, a recording started as the program starts it from a live
// ffmpeg on 127.0.0.1, and the guard's own passes every 10 s. Needs root
// for the mounts; skipped with the reason otherwise.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../core/command_fixture.hpp"
#include "../support/flv_source.hpp"
#include "../support/stream_source.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/control/disk_guard.hpp"
#include "plumacast/control/start.hpp"
#include "plumacast/core/stops.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string trimmed(const std::string& s) {
  return std::string(base::text::trim(s));
}

// Each test calls start(), which sets a recording of room "r" and the guard thread going, then
// changes the volume and polls the database for what follows. The guard and the session run on
// their own threads, so results are awaited with eventually() rather than read at once.
class DiskGuardVolumes : public CommandTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // The new mount namespace covers this thread and the threads it starts later, so this comes
    // before the base SetUp and before the guard or a recording runs.
    if (::unshare(CLONE_NEWNS) != 0)
      GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
    // Makes every mount private, recursively; with shared propagation the tmpfs mounts below would
    // also appear outside this namespace.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    CommandTest::SetUp();
    first_ = mount_tmpfs("first", "700m");
    fallback_ = mount_tmpfs("fallback", "1g");
    // Each resolve reports url_ as live, so a later part connects to the same address as the
    // first.
    core_->resolver = [this](const resolve::ResolveHost&, const model::Room&,
                             const model::Settings&,
                             std::stop_token) -> base::Result<model::ResolveResult> {
      model::ResolveResult r;
      r.live = true;
      r.platform = "direct";
      r.stream_url = url_;
      return r;
    };
    // A low bit-rate estimate keeps the start in the first folder.
    auto db = core_->store.lock();
    auto s = store::load_settings(*db);
    ASSERT_TRUE(s);
    s->record_dir = first_.string();
    s->ffmpeg_path = "/usr/bin/ffmpeg";
    // The line is 512 MiB. The 700m volume starts above it, and 250M of ballast leaves at most 450
    // MiB, below it; the empty 1g fallback stays above.
    s->min_free_space_gb = 0.5;
    // 0.1 Mbit/s for half an hour is about 22.5 MB, far less than the 188 MiB between the empty
    // first volume and the line.
    s->estimated_bitrate_mbps = 0.1;
    s->expected_recording_hours = 0.5;
    s->reconnect_delay_seconds = 2;
    ASSERT_TRUE(store::write_settings(*db, *s));
  }
  void TearDown() override {
    // The guard is joined first so that no pass runs during the shutdown. Recordings are stopped
    // next and their tasks awaited, and the volumes go last because those tasks may still be
    // writing there.
    guard_.request_stop();
    if (guard_.joinable()) guard_.join();
    // TearDown also runs after a skip in SetUp, when the base SetUp has not been called.
    if (core_) {
      (void)core::stop_recording_from_source(*core_, "shutdown");
      EXPECT_TRUE(core::background_tasks().wait_idle_for(60s));
    }
    // A lazy unmount succeeds even if a file on the volume is still open.
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }
  fs::path mount_tmpfs(const std::string& name, const std::string& size) {
    const fs::path at = dir_.path() / name;
    fs::create_directories(at);
    EXPECT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()), 0)
        << std::strerror(errno);
    mounts_.push_back(at);
    return at;
  }
  void change(const std::function<void(model::Settings&)>& f) {
    // The store stays locked from load to write, so no other change can slip in between and be
    // overwritten.
    auto db = core_->store.lock();
    auto s = store::load_settings(*db);
    ASSERT_TRUE(s);
    f(*s);
    ASSERT_TRUE(store::write_settings(*db, *s));
  }
  // Starts room "r" from `source` and the guard beside it; the recording id.
  std::string start(const std::string& url) {
    // Set before anything starts, because the resolver reads it whenever the session resolves
    // again.
    url_ = url;
    add_room("r", "platform='direct', source='" + url_ + "'");
    // The lambda's scope releases the store lock before the recording is started.
    auto room = [&] {
      auto db = core_->store.lock();
      auto found = store::get_room(*db, "r");
      return found && *found ? **found : model::Room{};
    }();
    model::ResolveResult r;
    r.live = true;
    r.platform = "direct";
    r.stream_url = url_;
    EXPECT_TRUE(control::start_room_recording(core_, room, r, false));
    guard_ =
        std::jthread([core = core_](std::stop_token stop) { control::disk_guard(core, stop); });
    // sql() ends a row with a newline, which would keep the id from matching in later queries.
    return trimmed(sql("SELECT id FROM recordings;"));
  }
  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
  }
  bool ended(const std::string& id) {
    return sql("SELECT ended_at IS NOT NULL FROM recordings WHERE id='" + id + "';") == "1\n";
  }
  static bool decodes(const std::string& file) {
    os::Command cmd("/usr/bin/ffmpeg");
    // Decodes the whole file and discards the result. ffmpeg can exit with success after reporting
    // damaged frames, so stderr must be empty as well.
    cmd.args({"-v", "error", "-i", file, "-f", "null", "-"});
    os::CaptureOptions options;
    options.timeout = 120s;
    auto out = os::run_capture(std::move(cmd), options);
    return out && out->status.success() && base::text::trim(out->err).empty();
  }
  // Fills the volume until `left` bytes stay free.
  static void fill(const fs::path& volume, const std::string& size) {
    os::Command cmd("/usr/bin/fallocate");
    // fallocate claims the space at once without writing data, so the fall in free space is a
    // single step.
    cmd.args({"-l", size, (volume / "ballast").string()});
    os::CaptureOptions options;
    options.timeout = 30s;
    auto out = os::run_capture(std::move(cmd), options);
    ASSERT_TRUE(out && out->status.success());
  }
  std::string events() {
    return sql("SELECT event, message, details FROM event_logs ORDER BY id;") +
           sql("SELECT file_path FROM recordings;");
  }
  std::string count(const std::string& event) {
    return sql("SELECT count(*) FROM event_logs WHERE event='" + event + "';");
  }

  fs::path first_, fallback_;
  std::vector<fs::path> mounts_;
  std::string url_;
  std::jthread guard_;
};

TEST_F(DiskGuardVolumes, AFillingVolumeStopsTheRecording) {
  test_support::FlvSource source(120);
  const std::string id = start(source.url());
  ASSERT_FALSE(id.empty());
  // Gives the recording time to receive media, so there is a file to decode later.
  std::this_thread::sleep_for(5s);
  fill(first_, "250M");
  const auto filled = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return count("disk_stop") == "1\n"; }, 30s));
  // The guard waits at most 10 s between passes; the other 3 s are slack.
  EXPECT_LE(std::chrono::steady_clock::now() - filled, 13s);
  // The bar separates the columns, so this matches only where the details begin with the remaining
  // space.
  EXPECT_NE(sql("SELECT message, details FROM event_logs WHERE event='disk_stop';").find("|剩余 "),
            std::string::npos);
  ASSERT_TRUE(eventually([&] { return ended(id); }, 120s));
  const std::string file = trimmed(sql("SELECT file_path FROM recordings;"));
  EXPECT_TRUE(file.starts_with(first_.string())) << file;
  EXPECT_TRUE(decodes(file)) << file;
}

TEST_F(DiskGuardVolumes, SwitchMovesTheNextPartToTheFallback) {
  // Both settings are needed: with a blank fallback, the guard stops the recording even when the
  // action is "switch".
  change([&](model::Settings& s) {
    s.low_space_action = "switch";
    s.fallback_record_dir = fallback_.string();
  });
  // The next part connects again: a source that serves every connection.
  const fs::path flv = dir_.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 120));
  test_support::StreamSource source(flv, {"paced"});
  ASSERT_TRUE(source.ready());
  const std::string id = start(source.url());
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(5s);
  fill(first_, "250M");
  ASSERT_TRUE(eventually([&] { return count("disk_switch") == "1\n"; }, 30s)) << events();
  // The event only announces the switch. The session carries it out afterwards by opening the next
  // part, so the second row needs its own wait.
  ASSERT_TRUE(eventually(
      [&] {
        return sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + id + "';") ==
               "2\n";
      },
      60s))
      << events();
  std::this_thread::sleep_for(5s);
  // A switch keeps the recording running, so the test has to end it before the files can be
  // checked.
  ASSERT_TRUE(core::stop_recording_manual(*core_, "r", "main"));
  ASSERT_TRUE(eventually([&] { return ended(id); }, 120s));
  const std::string parts = sql("SELECT file_path FROM recording_parts WHERE recording_id='" + id +
                                "' ORDER BY process_sequence;");
  // The rows are in part order: the text before the first newline is the part on the first volume,
  // the rest is the one on the fallback.
  const auto nl = parts.find('\n');
  ASSERT_NE(nl, std::string::npos) << parts;
  const std::string one = parts.substr(0, nl);
  const std::string two = trimmed(parts.substr(nl + 1));
  EXPECT_TRUE(one.starts_with(first_.string())) << one;
  EXPECT_TRUE(two.starts_with(fallback_.string())) << two;
  EXPECT_TRUE(decodes(one));
  EXPECT_TRUE(decodes(two));
}

TEST_F(DiskGuardVolumes, AVanishedFolderStopsTheRecording) {
  test_support::FlvSource source(120);
  const std::string id = start(source.url());
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(5s);
  // The path is read while the recording runs, and its parent is the folder whose free space the
  // guard asks for. Once that folder is gone the space cannot be read, which stops the recording
  // instead of counting as enough room. The file goes with it, so nothing is decoded here.
  const std::string file = trimmed(sql("SELECT file_path FROM recordings;"));
  std::error_code ec;
  fs::remove_all(fs::path(file).parent_path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(eventually([&] { return count("disk_status_unknown") == "1\n"; }, 30s)) << events();
  ASSERT_TRUE(eventually([&] { return ended(id); }, 120s));
}

}  // namespace
}  // namespace plumacast::core_test
