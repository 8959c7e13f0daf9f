#include "plumacast/os/shared_library.hpp"

#include <dlfcn.h>

namespace plumacast::os {

namespace {

std::string last_loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("未知原因");
}

}  // namespace

base::Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  (void)::dlerror();
  // Never closed: the library's own state (its global set-up, its threads)
  // must outlive every caller, and the process ends soon after anyway.
  void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    return base::fail("无法加载系统库 " + std::string(soname) + "：" + last_loader_error());
  }
  SharedLibrary library;
  library.handle_ = handle;
  library.soname_ = soname;
  return library;
}

base::Result<void*> SharedLibrary::address(const char* name) const {
  (void)::dlerror();
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) {
    return base::fail("系统库 " + soname_ + " 缺少 " + std::string(name) + "：" +
                      last_loader_error());
  }
  return found;
}

}  // namespace plumacast::os
