#pragma once
// One running copy per user: a lock file and a Unix socket in the user's
// runtime folder. A later launch hands its arguments to the running copy
// through the socket (the peer's uid must be ours) and ends.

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
// on the main thread with each later launch's arguments.
InstanceClaim claim_single_instance(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args,
                                    std::function<void(std::vector<std::string>)> on_second);

// $XDG_RUNTIME_DIR (or GLib's fallback) joined with `app_id`.
std::filesystem::path runtime_dir(const std::string& app_id);

}  // namespace plumacast::desktop
