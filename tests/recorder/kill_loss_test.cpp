// What a killed recording keeps: the real ffmpeg with the recorder's own
// arguments, reading a paced stream on 127.0.0.1, killed once it has
// written ten seconds. Whatever the layout, the file must hold all but the
// fragment under way: the stream is slow enough (a small picture, no sound)
// that a muxer holding its 256 KiB write buffer would keep nothing at all.

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/stream_source.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/recorder/output_files.hpp"

namespace plumacast::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run_text(std::vector<std::string> argv) {
  os::Command command(argv.front());
  argv.erase(argv.begin());
  command.args(argv);
  os::CaptureOptions options;
  options.timeout = 60s;
  auto done = os::run_capture(std::move(command), options);
  return done ? done->out + done->err : std::string();
}

// The media seconds ffprobe reads from `file`; 0 when it reads none.
double kept_seconds(const fs::path& file) {
  const std::string out = run_text({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                    "format=duration", "-of", "csv=p=0", file.string()});
  try {
    return std::stod(out);
  } catch (...) {
    return 0;
  }
}

// Reads ffmpeg's progress until it reports `seconds` of output; the last
// time it reported, or nothing when it did not get there within a minute.
std::optional<double> wait_for_progress(os::Fd& progress, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string pending;
  double last = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{progress.get(), POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    auto got = progress.read_some();
    if (!got || got->empty()) return std::nullopt;
    pending += *got;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.starts_with("out_time_us=") && line.size() > 12 && line[12] != 'N')
        last = std::stod(line.substr(12)) / 1e6;
    }
    if (last >= seconds) return last;
  }
  return std::nullopt;
}

bool muxer_has_hybrid_fragments() {
  return run_text({"/usr/bin/ffmpeg", "-hide_banner", "-h", "muxer=mp4"})
             .find("hybrid_fragmented") != std::string::npos;
}

TEST(KillLoss, AKilledMp4KeepsAllButItsLastFragment) {
  test_support::TempDir dir{"plumacast-kill-loss"};
  const fs::path flv = dir.path() / "room.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 40, "160x120", false));
  test_support::StreamSource source(flv, {"paced"});
  ASSERT_TRUE(source.ready());

  struct Case {
    const char* name;
    bool segmented;
    const char* output;
  } cases[] = {
      {"one file", false, "one/主播.mp4"},
      {"segments", true, "seg/主播_第%03d段.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = dir.path() / c.output;
    fs::create_directories(output.parent_path());
    model::Settings settings = model::default_settings(dir.path().string());
    settings.record_format = "mp4";
    settings.segment_enabled = c.segmented;
    settings.segment_seconds = 600;
    auto args = ffmpeg_args(source.url(), output, settings, "");
    if (!muxer_has_hybrid_fragments()) strip_hybrid_fragmented(args);

    os::Command command("/usr/bin/ffmpeg");
    command.args(args).stdin_mode(os::Stdio::null).stdout_mode(os::Stdio::pipe);
    auto child = command.spawn();
    ASSERT_TRUE(child) << child.error().message;
    const auto written = wait_for_progress(child->stdout_pipe(), 10.0);
    child->kill_and_wait();
    ASSERT_TRUE(written) << "ffmpeg never reported ten seconds";

    const auto files = list_recording_files(output.string());
    ASSERT_EQ(files.size(), 1u);
    // Fragments are cut at the first key frame (one a second) after 2 s.
    EXPECT_GE(kept_seconds(files[0]), *written - 3.5) << files[0];
  }
}

}  // namespace
}  // namespace plumacast::recorder
