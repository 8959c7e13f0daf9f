#pragma once
// The state a web page carries in a script: a JSON object or list that
// follows a marker such as "window.__INITIAL_STATE__=". Such states are
// JavaScript, so a bare `undefined` may stand where JSON needs null.

#include <optional>
#include <string>
#include <string_view>

#include "linkscout/streams/http.hpp"
#include "linkscout/streams/library.hpp"

namespace linkscout::streams::page_state {

// The object or list that starts at the first "{" or "[" after `marker`,
// read up to its matching bracket (brackets inside strings do not count);
// nothing when the marker is missing, the brackets do not close or the
// text is not JSON. Repeated keys: the last counts.
std::optional<Value> after(std::string_view page, std::string_view marker);

// The page of `request` and the state after `marker` in it; a page
// without a readable state fails as an unreadable reply.
plumacast::base::Result<Value> fetch(const http::Request& request, std::string_view marker);

// The failure of a page that lacks its state: a security check when it
// names a captcha, else an unreadable reply.
std::string missing_state_message(std::string_view page);

// `state` with every bare `undefined` outside strings written as null; a
// word that only starts or ends with it ("undefined酱" inside a string,
// `undefinedX`) stays.
std::string undefined_to_null(std::string_view state);

}  // namespace linkscout::streams::page_state
