#pragma once
// The process-wide Kuaishou verification session: the state behind its
// lock, the record loaded once per run, the probe permit, and the answers
// the Kuaishou checks and the status command get from it.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/logins/kuaishou/state.hpp"
#include "plumacast/logins/kuaishou/verify.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/os/semaphore.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::logins::kuaishou {

inline constexpr std::string_view kProfileFolder = "kuaishou-verification-profile";

struct Shared {
  std::mutex mutex;
  KuaishouVerificationState state;
};
Shared& shared();

// One web operation at a time on the verified data folder.
os::Semaphore& probe_permit();

// The wall clock the record rules read (tests put a fake one here).
void use_clock(os::Clock& clock);
os::Clock& clock();

base::Result<std::filesystem::path> profile_dir(const resolve::ResolveHost& app);

// Reads kuaishou-verification.dat once per run. Fails only when its path
// cannot be built; every problem with the file itself becomes the state's
// load text, and the file is left as it is.
base::Status load_record(const resolve::ResolveHost& app);

base::Result<FetchMode> fetch_mode(const resolve::ResolveHost& app, std::string_view proxy);
std::uint64_t session_generation(std::string_view proxy);
std::optional<ProbeLease> lease_session_probe(const resolve::ResolveHost& app,
                                              std::string_view proxy);
bool session_is_fresh(const ProbeLease& lease);
void mark_needs_verification(const ProbeLease& lease);
base::Result<model::SessionStatus> status(const resolve::ResolveHost& app, std::string_view proxy);

}  // namespace plumacast::logins::kuaishou
