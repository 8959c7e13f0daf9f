#pragma once
// A pasted stream address is live only when it answers: the check connects
// and reads its first bytes, within a short bound, before a room is said
// to be live and a recording is started into it.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::resolve {

inline constexpr std::chrono::seconds kStreamProbeLimit{5};
// More than a container header with its metadata, less than a second of
// the thinnest stream.
inline constexpr std::size_t kStreamProbeBytes = 4096;

enum class StreamAnswer {
  streaming,  // media bytes arrived (or an HLS playlist)
  ended,      // the server says the stream is gone: 404, 403, 410, refused
  silent,     // no answer, a header only, another error
};

struct StreamProbe {
  StreamAnswer answer = StreamAnswer::silent;
  std::string cause;         // a Chinese sentence; empty when streaming
  bool header_only = false;  // silent: the header arrived, no media after it
};

// http(s): one GET, streaming once kStreamProbeBytes arrived or the body
// is an HLS playlist; rtmp(s)/rtsp: a TCP connection to its port. The
// `proxy` setting is used as the recording uses it.
StreamProbe probe_stream(std::string_view address, const model::Settings& settings,
                         std::stop_token stop = {},
                         std::chrono::milliseconds limit = kStreamProbeLimit);

// The answer for a pasted stream room after a probe: live with its address
// when it streams, otherwise not live (no verification needed) with
// "无法连接直播源：" and the cause as its message.
base::Result<model::ResolveResult> probed_stream_answer(const model::Room& room,
                                                        const model::Settings& settings,
                                                        std::stop_token stop = {});

}  // namespace plumacast::resolve
