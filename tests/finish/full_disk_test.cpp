// Finishing a recording whose disk is full: the remux goes where there is
// room (the fallback recording folder, then the data folder) or is skipped,
// and a readable recording is never called damaged for it. The full disk is
// a small tmpfs in a private mount namespace, so the cases run in this
// program again, started for them before it makes any thread.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../store/store_fixture.hpp"
#include "../support/folder_app.hpp"
#include "media.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/finish/finalize.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_media::media;
using test_media::quoted;
using test_media::shell_output;

constexpr const char* kCases = "FullDisk.DISABLED_RemuxGoesWhereThereIsRoomOrIsSkipped";

// The mount comes first: the core's threads, made after it, see it.
class PrivateVolume {
 protected:
  PrivateVolume() {
    if (::unshare(CLONE_NEWNS) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    fs::create_directories(volume_);
    if (::mount("tmpfs", volume_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
      error_ = std::strerror(errno);
  }
  ~PrivateVolume() { ::umount2(volume_.c_str(), MNT_DETACH); }

  store_test::TempDir dir_;
  fs::path volume_ = dir_.path() / "volume";
  std::string error_;
};

class FullDisk : public PrivateVolume, public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(error_, "");
    db_ = dir_.path() / "plumacast.db";
    auto opened = store::migrate_database(db_, (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    fs::create_directories(data_);
    core_ =
        core::new_core_state(std::make_shared<test_support::FolderApp>(data_), std::move(*opened));
  }

  void set_fallback(const fs::path& folder) {
    auto lock = core_->store.lock();
    auto s = store::load_settings(*lock);
    ASSERT_TRUE(s);
    s->fallback_record_dir = folder.string();
    ASSERT_TRUE(store::write_settings(*lock, *s));
  }

  // Fills the volume up to its last 64 KiB.
  void fill_volume() {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(volume_.c_str(), &st), 0);
    const auto free = static_cast<long long>(st.f_bavail * st.f_frsize);
    os::Command cmd("/usr/bin/fallocate");
    cmd.args({"-l", std::to_string(free - (64 << 10)), (volume_ / "ballast").string()});
    os::CaptureOptions options;
    options.timeout = 30s;
    auto out = os::run_capture(std::move(cmd), options);
    ASSERT_TRUE(out && out->status.success());
  }

  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path db_;
  fs::path data_ = dir_.path() / "data";
  std::shared_ptr<core::CoreState> core_;
};

TEST_F(FullDisk, DISABLED_RemuxGoesWhereThereIsRoomOrIsSkipped) {
  enum class Room { none, fallback, data };
  struct Case {
    const char* fixture;
    Room room;
    bool auto_repair;
    bool ok;
    const char* status;  // its start
    const char* kept;    // name of the one file, in the room's folder or the volume
  } cases[] = {
      // No room anywhere: a readable recording stays as it is, and is not
      // damaged for it.
      {"frag_killed.mp4", Room::none, false, true, "磁盘已满，未能修复，原片保留",
       "frag_killed.mp4"},
      // An unreadable one stays damaged.
      {"faststart_cut.mp4", Room::none, true, false, "修复失败", "faststart_cut.mp4"},
      {"frag_killed.mp4", Room::fallback, false, true, "修复成功", "frag_killed_已修复.mp4"},
      {"frag_killed.mp4", Room::data, false, true, "修复成功", "frag_killed_已修复.mp4"},
      // A whole recording's planned finish, done elsewhere, keeps its name.
      {"frag_stopped.mp4", Room::fallback, false, true, "结构及播放抽检通过", "frag_stopped.mp4"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " case " + std::to_string(n));
    const fs::path rec = volume_ / "rec";
    const fs::path fallback = dir_.path() / ("fallback-" + std::to_string(n++));
    fs::create_directories(rec);
    fs::create_directories(fallback);
    set_fallback(c.room == Room::fallback ? fallback : fs::path());
    fs::remove_all(data_);
    if (c.room == Room::data) fs::create_directories(data_);
    const fs::path f = rec / c.fixture;
    fs::copy_file(media(c.fixture), f);
    const std::string sum = shell_output("sha256sum " + quoted(f));
    fill_volume();

    auto out = finish::finalize_recording(core_, "/usr/bin/ffmpeg", {f.string()}, "rec-1",
                                          c.auto_repair, false, false, false);

    EXPECT_EQ(out.ok, c.ok) << out.message;
    EXPECT_EQ(out.integrity_status.substr(0, std::string(c.status).size()), c.status)
        << out.integrity_status;
    // The recording is untouched and nothing is left half-written beside it.
    EXPECT_EQ(shell_output("sha256sum " + quoted(f)), sum);
    EXPECT_EQ(names_in(rec), std::vector<std::string>{c.fixture});
    const fs::path where = c.room == Room::fallback ? fallback : c.room == Room::data ? data_ : rec;
    ASSERT_EQ(out.files, std::vector<std::string>{(where / c.kept).string()});
    EXPECT_EQ(names_in(where), std::vector<std::string>{c.kept});
    if (c.room == Room::none) {
      EXPECT_NE(out.message.find("磁盘已满，未能修复，原片保留"), std::string::npos) << out.message;
    } else {
      auto boxes = finish::check_mp4_boxes(where / c.kept);
      EXPECT_TRUE(boxes && !boxes->fragmented);
      EXPECT_EQ(shell_output("ffmpeg -nostdin -v error -xerror -i " + quoted(where / c.kept) +
                             " -f null - 2>&1"),
                "");
    }
    fs::remove_all(rec);
    fs::remove(volume_ / "ballast");
    fs::remove_all(data_);
  }
}

TEST(FullDiskRun, RemuxGoesWhereThereIsRoomOrIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // The running program itself, even when a rebuild has replaced its file.
  os::Command cmd("/proc/self/exe");
  cmd.args({std::string("--gtest_filter=") + kCases, "--gtest_also_run_disabled_tests"});
  os::CaptureOptions options;
  options.timeout = 300s;
  auto out = os::run_capture(std::move(cmd), options);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->status.success()) << out->out << out->err;
  EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out;
}

}  // namespace
}  // namespace plumacast
