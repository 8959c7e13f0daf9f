/*
 * Decides whether a path is a finished file of a recording by ruling out open, busy and pattern
 * cases before comparing names exactly.
 */
#include "plumacast/model/recording_ready.hpp"

#include <algorithm>
#include <array>

namespace plumacast::model {

namespace {

constexpr std::array<std::string_view, 7> kActiveStatuses{
    "录制中", "续录中", "自动恢复中", "收尾中", "校验中", "修复中", "兼容处理中",
};

}  // namespace

bool recording_file_ready(const model::Recording& recording, std::string_view path) {
  if (!recording.ended_at) return false;
  if (std::ranges::find(kActiveStatuses, recording.status) != kActiveStatuses.end()) return false;
  if (path.find('%') != std::string_view::npos) return false;
  if (!recording.parts.empty()) {
    // A filled list overrides file_path: with parts "a" and "b", a file_path of "c" is refused.
    return std::ranges::find(recording.parts, path) != recording.parts.end();
  }
  return recording.file_path == path;
}

}  // namespace plumacast::model
