#pragma once
// The live page a recording shows (the live-audio window opens it, product
// tracking reads it): for Douyin the canonical live-room address of the
// answer's page or else of the room's source, for every other platform the
// answer's page or else the room's source.

#include <string>

#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"

namespace plumacast::core {

std::string live_page_address(const model::Room& room, const model::ResolveResult& result);

}  // namespace plumacast::core
