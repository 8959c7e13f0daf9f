#pragma once

#include <curl/curl.h>

#include "plumacast/base/error.hpp"

namespace plumacast::resolve {

// libcurl's calls this program makes, from the library loaded on the first
// request (see os::SharedLibrary for why it is not linked).
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_getdate) getdate = nullptr;
};

// The library, loaded and set up once for the process, or why it could not
// be; every later call gives the same answer.
const base::Result<CurlLibrary>& curl_library();

}  // namespace plumacast::resolve
