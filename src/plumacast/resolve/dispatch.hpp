#pragma once
// The one entry through which the program learns whether a room is live and
// where its stream is: the room's link decides which check answers.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::resolve {

// Pasted stream addresses, WeChat Channels streams and pages and Pinduoduo
// pages are answered at once; Rednote rooms by their check; every platform
// without code of its own by linkscout. The answer of a check is returned as
// it is, except that every live answer passes the stream gate. Never
// retries, never waits by itself; a stop request ends a running helper.
base::Result<model::ResolveResult> resolve_live(const ResolveHost& app, const model::Room& room,
                                                const model::Settings& settings,
                                                std::stop_token stop = {});

// A platform's own check that lives above stream resolution (sites/).
using SiteCheck = std::function<base::Result<model::ResolveResult>(
    const ResolveHost&, const model::Room&, const model::Settings&, std::stop_token)>;

// Installed once at start-up (and by tests): rooms whose platform word it
// names get this check instead of the not-available answer. An empty check
// takes it out again.
void install_site_check(std::string_view word, SiteCheck check);

inline constexpr std::string_view kUnsupportedStreamSchemeText =
    "直播源地址协议不受支持：仅支持 http、https、rtmp、rtmps 和 rtsp";

// Drops the stream addresses (stream_url, backup_urls) whose scheme is not
// http, https, rtmp, rtmps or rtsp, moving the next one up; a live answer
// that loses every address this way fails. ffmpeg would read any other
// scheme, local files ("file:", "concat:") included.
base::Result<model::ResolveResult> gate_stream_urls(model::ResolveResult result);

// The address with its scheme in lower case (ffmpeg's protocol names are
// case-sensitive); the rest byte for byte.
std::string lower_case_scheme(std::string_view address);

}  // namespace plumacast::resolve
