#pragma once
// The cookies a reply hands out, for services whose visitor step answers
// with cookies that every later call must carry.

#include <string>

#include "linkscout/streams/http.hpp"

namespace linkscout::streams::http {

// Every cookie the page's Set-Cookie headers set to plain cookie text, as
// Cookie header text in the order first set ("a=1; b=2"); the last value of
// a name counts.
std::string cookies_set_by(const Page& page);

}  // namespace linkscout::streams::http
