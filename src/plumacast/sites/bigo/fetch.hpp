#pragma once
// How each BIGO room was fetched at its last check, and what it gave: a
// per-room record the login panel lists, and "bigo_fetch" rows of the event
// log when it changes. A state every check repeats is logged again only
// after 300 s, so a quiet room does not fill the log.

#include <string_view>
#include <vector>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"

namespace plumacast::sites::bigo {

inline constexpr std::size_t kFetchStatusRooms = 256;

// "匿名获取" for "anonymous", "登录会话获取" for "session", else "等待登录处理".
std::string_view method_label(std::string_view method);

// Stores the room's record and writes the event row when it is due. Never
// fails; without a core (or with its store gone) only the record changes.
// The core's clock stamps the record and times the 300 s rule.
void log_fetch_mode(core::CoreState* core, std::string_view room_id, std::string_view room_name,
                    std::string_view method, std::string_view outcome, std::string_view message);

// Copies of every stored record, in no particular order.
std::vector<model::FetchStatus> fetch_statuses();

// Empties both stores (tests).
void reset_fetch_statuses();

}  // namespace plumacast::sites::bigo
