#pragma once
// One running copy per user: a lock file and a Unix socket in the user's
// runtime folder. A later launch hands its arguments to the running copy
// through the socket (the peer's uid must be ours) and ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::desktop {

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

struct InstanceClaim {
  // Set when this process is the running copy; keep it for the process's life.
  std::unique_ptr<InstanceGuard> guard;
  // Otherwise the arguments went to the running copy (or could not: `error`).
  std::string error;
};

// `dir`: the folder of the lock and socket (created 0700). `on_second` runs
// on the main thread with each later launch's arguments. A running copy
// that is ending is waited for (up to kQuittingCopyWait; `on_waiting` runs
// once when the wait begins), then this process claims the lock itself;
// `error` says when it could not.
InstanceClaim claim_single_instance(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args,
                                    std::function<void(std::vector<std::string>)> on_second,
                                    const std::function<void()>& on_waiting = {});

// From now on the running copy answers later launches that it is ending:
// each of them waits for it to end and then becomes the running copy.
void mark_instance_quitting();

// How long a later launch waits for a copy that is ending.
inline constexpr std::chrono::seconds kQuittingCopyWait{60};
inline constexpr const char* kQuittingCopyText = "泰萨直播录屏正在退出，请稍候";

// $XDG_RUNTIME_DIR (or GLib's fallback) joined with `app_id`.
std::filesystem::path runtime_dir(const std::string& app_id);

}  // namespace plumacast::desktop
