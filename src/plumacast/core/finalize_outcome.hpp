#pragma once
// What the finishing of a recording answers its caller. The session lives
// below the finishing module, so it reaches the pipeline through the
// core's `finalizer`, which the application (and a test) installs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plumacast::core {

struct CoreState;

struct FinalizeOutcome {
  std::string integrity_status;
  std::vector<std::string> files;
  bool ok = false;
  std::string message;
};

struct FinalizeRequest {
  std::string ffmpeg;
  std::vector<std::string> entries;
  std::string recording_id;
  bool auto_repair = false;
  bool mp4_compatibility = false;
  bool tiktok = false;
  bool douyin = false;
  // Whether any entry has a file on disk; without one nothing waits to be
  // checked.
  bool has_media = true;
};

using Finalizer =
    std::function<FinalizeOutcome(const std::shared_ptr<CoreState>&, const FinalizeRequest&)>;

}  // namespace plumacast::core
