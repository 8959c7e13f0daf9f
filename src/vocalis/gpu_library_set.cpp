/*
 * Loads a manifest's libraries from one folder and resolves functions in them by library name. The
 * folder is verified before the first dlopen, since loading already runs a library's initialisers.
 * The set owns the handles, so pointers obtained through symbol are valid only while it lives.
 */
#include "vocalis/gpu_library_set.hpp"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <utility>

namespace vocalis {

namespace fs = std::filesystem;

namespace {

// Where the loader really mapped the handle from. A path it already had
// open under another name, or an object it found by soname, shows there.
bool mapped_from(void* handle, const std::string& path) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
    return false;
  // An exact string comparison, so another spelling of the same file counts as a mismatch.
  return path == map->l_name;
}

}  // namespace

plumacast::base::Result<LibrarySet> LibrarySet::load(
    const fs::path& folder, const plumacast::review::gpu::Manifest& manifest) {
  std::error_code ec;
  const fs::path root = fs::absolute(folder, ec);
  if (ec) return plumacast::base::fail("GPU folder unusable");
  if (auto st = plumacast::review::gpu::verify_dir(root, manifest); !st)
    return std::unexpected(st.error());
  LibrarySet set({});
  for (const auto& component : manifest.components) {
    const std::string path = (root / component.name).string();
    // RTLD_NOW makes an unresolved function fail here rather than at its first call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return plumacast::base::fail("GPU library did not load");
    // Stored before the mapping check, so that on a mismatch the set's destructor closes this
    // handle too.
    set.loaded_.push_back({component.name, handle});
    if (!mapped_from(handle, path))
      return plumacast::base::fail("GPU library mapped from elsewhere");
  }
  return set;
}

// The source is left empty, so its destructor closes nothing and each handle is closed once.
LibrarySet::LibrarySet(LibrarySet&& other) noexcept : loaded_(std::exchange(other.loaded_, {})) {}

LibrarySet::~LibrarySet() {
  unload();
}

void LibrarySet::unload() {
  for (const auto& lib : loaded_) ::dlclose(lib.handle);
  loaded_.clear();
}

plumacast::base::Result<void*> LibrarySet::symbol(std::string_view library,
                                                  const char* name) const {
  auto it = std::ranges::find(loaded_, library, &Loaded::name);
  if (it == loaded_.end()) return plumacast::base::fail("GPU library not loaded");
  ::dlerror();
  void* address = ::dlsym(it->handle, name);
  if (address == nullptr) return plumacast::base::fail("GPU library lacks a function");
  return address;
}

}  // namespace vocalis
