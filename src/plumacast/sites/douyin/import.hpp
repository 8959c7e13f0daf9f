#pragma once
// The room import's Douyin account lookup: the account search with the
// proxy setting of the moment.

#include <stop_token>
#include <string>

#include "plumacast/core/room_import.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::sites::douyin {

// A found account gives its profile address and the card's name; a name
// that is only the id itself is left out, so the room keeps "抖音号 <id>".
// Every search failure is the lookup's error (the number stays pending);
// `stop` ends a search under way.
core::DouyinAccountSearch douyin_import_search(const resolve::ResolveHost& app, std::string proxy,
                                               std::stop_token stop);

}  // namespace plumacast::sites::douyin
