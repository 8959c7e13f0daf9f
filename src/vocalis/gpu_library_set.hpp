#pragma once
// The GPU library set of one folder, loaded for the life of the worker.
//
// Only a folder that passes the manifest check is loaded, each library by
// its full path, in manifest order, with its symbols kept local: a later
// library's dependency on an earlier one is met by the copy already loaded
// (soname match), and nothing the set defines can bind to or from another
// copy of whisper.cpp or ggml in the process.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/review/gpu/manifest.hpp"

namespace vocalis {

class LibrarySet {
 public:
  // Verifies the folder against `manifest`, then loads its libraries. A
  // library that does not load, or that the loader maps from anywhere but
  // the verified path, fails, and what was loaded is unloaded again.
  static plumacast::base::Result<LibrarySet> load(const std::filesystem::path& folder,
                                                  const plumacast::review::gpu::Manifest& manifest);

  LibrarySet(LibrarySet&& other) noexcept;
  LibrarySet& operator=(LibrarySet&&) = delete;
  LibrarySet(const LibrarySet&) = delete;
  // Unloads in load order, the first loaded first.
  ~LibrarySet();

  // The function `name` of the library `library` (a manifest name), as
  // pointer type F*; a missing name fails.
  template <class F>
  plumacast::base::Result<F*> function(std::string_view library, const char* name) const {
    auto address = symbol(library, name);
    if (!address) return std::unexpected(address.error());
    return reinterpret_cast<F*>(*address);
  }

 private:
  struct Loaded {
    std::string name;
    void* handle;
  };
  explicit LibrarySet(std::vector<Loaded> loaded) : loaded_(std::move(loaded)) {}
  plumacast::base::Result<void*> symbol(std::string_view library, const char* name) const;
  void unload();

  std::vector<Loaded> loaded_;
};

}  // namespace vocalis
