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
// For a format the check does not read: more than a container header with
// its metadata, less than a second of the thinnest stream.
inline constexpr std::size_t kStreamProbeBytes = 4096;
// The most the check reads of one answer (a playlist, or the header and
// script tags before an FLV stream's first media).
inline constexpr std::size_t kStreamProbeBodyCap = 1024 * 1024;

enum class StreamAnswer {
  streaming,  // media bytes arrived (or an HLS playlist)
  ended,      // the server says the stream is gone: 404, 403, 410, refused
  silent,     // no answer, a header only, another error
};

struct StreamProbe {
  StreamAnswer answer = StreamAnswer::silent;
  std::string cause;  // a Chinese sentence; empty when streaming
  // When streaming over http(s) and the check was asked to keep its
  // connection: where one process may read the stream on from here.
  std::string handed_url;
  bool header_only = false;  // silent: the header arrived, no media after it
};

// How long a kept connection waits for the process that takes it.
inline constexpr std::chrono::seconds kHandOffWait{15};

// http(s): one GET, read until the answer is known: streaming once an FLV
// stream sent an audio or video tag after its header, MPEG-TS packets
// arrived, an HLS playlist lists segments (a master list: its first
// stream's does), or another format sent kStreamProbeBytes; the cause says
// how the answer stopped otherwise. rtmp(s)/rtsp: a TCP connection to its
// port. The `proxy` setting is used as the recording uses it.
// `keep`: a connection that streams is kept for one reader at
// `handed_url` (FLV, MPEG-TS and other continuous bodies, not playlists)
// for kHandOffWait, then the stream goes on to that reader until either
// side ends.
StreamProbe probe_stream(std::string_view address, const model::Settings& settings,
                         std::stop_token stop = {},
                         std::chrono::milliseconds limit = kStreamProbeLimit, bool keep = false);

// The answer for a pasted stream room after a probe: live with its address
// when it streams (and the kept connection as `handed_stream_url`),
// otherwise not live (no verification needed) with "无法连接直播源：" and
// the cause as its message.
base::Result<model::ResolveResult> probed_stream_answer(const model::Room& room,
                                                        const model::Settings& settings,
                                                        std::stop_token stop = {});

}  // namespace plumacast::resolve
