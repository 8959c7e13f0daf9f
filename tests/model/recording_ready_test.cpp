#include "plumacast/model/recording_ready.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plumacast::review {
namespace {

model::Recording finished(std::vector<std::string> parts) {
  model::Recording r;
  r.id = "rec-1";
  r.platform = "douyin";
  r.file_path = "/videos/主播/a.ts";
  r.started_at = "2026-01-01T10:00:00+00:00";
  r.ended_at = "2026-01-01T11:00:00+00:00";
  r.status = "完成";
  r.parts = std::move(parts);
  return r;
}

TEST(RecordingFileReady, WorkingStatusesAndOpenRecordingsAreNotReady) {
  for (const char* status :
       {"录制中", "续录中", "自动恢复中", "收尾中", "校验中", "修复中", "兼容处理中"}) {
    auto r = finished({});
    r.status = status;
    EXPECT_FALSE(recording_file_ready(r, r.file_path)) << status;
  }
  auto open = finished({});
  open.ended_at.reset();
  EXPECT_FALSE(recording_file_ready(open, open.file_path));

  // Final words the store does not know still count as finished.
  for (const char* status : {"完成", "失败", "已中断", ""}) {
    auto r = finished({});
    r.status = status;
    EXPECT_TRUE(recording_file_ready(r, r.file_path)) << status;
  }
}

TEST(RecordingFileReady, PathMustBeOneOfTheRecordingsFilesExactly) {
  struct Case {
    std::vector<std::string> parts;
    std::string path;
    bool ready;
  };
  const Case cases[] = {
      // Without a parts list the main file is the only file.
      {{}, "/videos/主播/a.ts", true},
      {{}, "/videos/主播/b.ts", false},
      {{}, "/videos/主播/a.ts ", false},
      {{}, "/VIDEOS/主播/a.ts", false},
      // With a parts list only its entries count, even if file_path differs.
      {{"/videos/主播/a_001.ts", "/videos/主播/a_002.ts"}, "/videos/主播/a_002.ts", true},
      {{"/videos/主播/a_001.ts", "/videos/主播/a_002.ts"}, "/videos/主播/a.ts", false},
      {{"/videos/主播/a_001.ts"}, "", false},
      // A "%" is refused even when it is a real entry.
      {{"/videos/100%/a.ts"}, "/videos/100%/a.ts", false},
      {{}, "/videos/主播/a_%03d.ts", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recording_file_ready(finished(c.parts), c.path), c.ready) << c.path;
  }
}

TEST(RecordingFileReady, MainFileWithPercentIsRefused) {
  auto r = finished({});
  r.file_path = "/videos/a%20b.ts";
  EXPECT_FALSE(recording_file_ready(r, r.file_path));
}

}  // namespace
}  // namespace plumacast::review
