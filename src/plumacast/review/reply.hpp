#pragma once
// One reply of the speech worker turned into transcript lines: absolute
// times inside the recording, Simplified Chinese, one running sequence per
// job. Replies whose times cannot be trusted are refused, never guessed at.

#include <cstdint>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/store/review_store.hpp"

namespace plumacast::review {

// `chunk_offset_ms` is where the chunk starts in the recording, `chunk_ms`
// its length; `next_sequence` advances by one per line. On an error no line
// of the reply is kept and `next_sequence` is left as it was.
base::Result<std::vector<store::ReviewSegment>> parse_reply(const base::json::Value& reply,
                                                            std::uint64_t chunk_offset_ms,
                                                            std::uint64_t chunk_ms,
                                                            std::uint32_t& next_sequence);

}  // namespace plumacast::review
