#pragma once
// The studio-info hook of the BIGO probe window. A document-start script
// wraps the page's fetch and XMLHttpRequest; for requests to the studio-info
// address it posts what the request asked and what came back to the view's
// hook-only channel, and `studio_info_hook` judges that message and leaves
// the verdict in the probe's slot. The page could post to the channel
// itself, so the message is taken only in its exact shape, and an
// authoritative refusal counts only for a request proven to be about this
// room.

#include <optional>
#include <string>
#include <string_view>

#include "plumacast/resolve/page_cache.hpp"

namespace plumacast::sites::bigo {

inline constexpr std::string_view kHookChannel = "plumacastStudioHook";
inline constexpr std::size_t kMaxRequestBody = 65536;

// The document-start script posting to kHookChannel.
std::string studio_hook_script();

// What the script posts, once its shape is checked.
struct StudioMessage {
  std::string url;
  std::string method;
  std::optional<std::string> body;   // none: the body could not be read
  long status = 0;                   // 0: the request got no answer
  std::optional<std::string> reply;  // none: no content (or over 1 MiB)
};
// None for any other shape.
std::optional<StudioMessage> read_studio_message(std::string_view text);

// The request body as the hook takes it: over 64 KiB counts as empty.
std::optional<std::string> read_request_body(const StudioMessage& message);

// The verdict of a 200 reply, stored in the slot (a refusal only when
// `verified`).
void read_studio_info_reply(resolve::ResolveCacheSlot& slot, const StudioMessage& message,
                            bool verified);

// One posted message, with the view's current address.
void studio_info_hook(resolve::ResolveCacheSlot& slot, std::string_view text,
                      std::string_view page_uri);

}  // namespace plumacast::sites::bigo
