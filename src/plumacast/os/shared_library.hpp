#pragma once

#include <string>

#include "plumacast/base/error.hpp"

namespace plumacast::os {

// A system library opened by its name when it is first needed and kept open
// for the rest of the process. A helper that starts for every room check and
// often ends before it asks anything then pays for such a library only in
// the runs that use it: loading libcurl with everything it links was most of
// such a start.
class SharedLibrary {
 public:
  // Opens `soname` (e.g. "libcurl.so.4"). Its functions are bound as they are
  // first called, as a linked library's are: binding all of them at once
  // cost more than the loading itself.
  static base::Result<SharedLibrary> open(const char* soname);

  // Sets `slot`, a function pointer, to the library's function `name`.
  template <class F>
  base::Status bind(const char* name, F& slot) const {
    auto found = address(name);
    if (!found) return base::fail(std::move(found.error()));
    slot = reinterpret_cast<F>(*found);
    return {};
  }

 private:
  base::Result<void*> address(const char* name) const;

  void* handle_ = nullptr;
  std::string soname_;
};

}  // namespace plumacast::os
