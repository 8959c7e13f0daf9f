/*
 * Loads libcurl at run time, binds the functions the program uses into a table and runs its global
 * set-up. The outcome is kept for the whole process, a failure included, so a failed load is not
 * tried again.
 */
#include "plumacast/resolve/curl_library.hpp"

#include "plumacast/os/shared_library.hpp"

namespace plumacast::resolve {

namespace {

base::Result<CurlLibrary> load_curl() {
  auto library = os::SharedLibrary::open("libcurl.so.4");
  if (!library) return base::fail(std::move(library.error()));
  CurlLibrary curl;
  // Stays local because it is called just once, below, before the table is handed out.
  decltype(&::curl_global_init) global_init = nullptr;
  // Building the list runs every bind before the loop looks at a status; the first failure in list
  // order is the one reported.
  for (auto status : {library->bind("curl_global_init", global_init),
                      library->bind("curl_easy_init", curl.easy_init),
                      library->bind("curl_easy_setopt", curl.easy_setopt),
                      library->bind("curl_easy_perform", curl.easy_perform),
                      library->bind("curl_easy_getinfo", curl.easy_getinfo),
                      library->bind("curl_easy_cleanup", curl.easy_cleanup),
                      library->bind("curl_easy_strerror", curl.easy_strerror),
                      library->bind("curl_slist_append", curl.slist_append),
                      library->bind("curl_slist_free_all", curl.slist_free_all),
                      library->bind("curl_getdate", curl.getdate)}) {
    if (!status) return base::fail(std::move(status.error()));
  }
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return base::fail("网络库初始化失败");
  return curl;
}

}  // namespace

const base::Result<CurlLibrary>& curl_library() {
  // A function-local static: C++ makes its one initialisation thread-safe.
  static const base::Result<CurlLibrary> loaded = load_curl();
  return loaded;
}

}  // namespace plumacast::resolve
