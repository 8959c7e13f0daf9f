#pragma once
// What the live checks need of the running application. The desktop shell's
// application handle is one; tests and the harness bring their own.

#include <filesystem>

namespace plumacast::platform {

class ResolveHost {
 public:
  virtual ~ResolveHost() = default;
  // The application data folder (the probe windows keep their web data
  // below it).
  virtual std::filesystem::path app_data_dir() const = 0;
};

}  // namespace plumacast::platform
