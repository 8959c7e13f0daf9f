#pragma once
// The transcript player's session and the one recording bound to it: the
// media listener serves that file only, to requests that carry the session
// and the binding's token.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::review {

// 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in
// braces, or "urn:uuid:" and that form; digits in any case.
bool is_uuid_text(std::string_view text);

// 16 random bytes as 32 lower-case hexadecimal digits.
base::Result<std::string> new_media_token();

// Makes `session` current and drops the binding; "播放器会话无效" (and no
// change) when it is not a UUID text.
base::Status open_player_session(core::ReviewState& state, std::string_view session);

// Binds the completed job's recording to `session` while that session is
// still current. Reads the database and the file system. The new token.
base::Result<std::string> bind_media(core::CoreState& core, std::string_view job_id,
                                     std::string_view session);

// Both texts byte for byte, the token in constant time.
bool binding_matches(std::string_view job_id, std::string_view session, std::string_view token,
                     const core::PlayerBinding& binding);

// The select_review_media command: the media address of the bound job.
base::Result<std::string> select_review_media(const std::shared_ptr<core::CoreState>& core,
                                              std::string_view job_id, std::string_view session);

}  // namespace plumacast::review
