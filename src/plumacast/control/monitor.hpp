#pragma once
// The room monitor: every second it picks the watched rooms whose check is
// due and checks at most three at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/store/room_rows.hpp"

namespace plumacast::control {

inline constexpr std::size_t kMonitorCheckCap = 3;

// The task body; returns when `exiting` is set (or the task is stopped).
void monitor_loop(const std::shared_ptr<core::CoreState>& core, std::stop_token stop = {});

// What the loop keeps from pass to pass: the rooms and settings as last
// read, and what it derived from them.
struct MonitorRows {
  store::RoomRows rows;
  store::SettingsRow settings;
  std::uint64_t derived_from = 0;
  std::vector<model::Room> candidates;                        // the rooms that are not watch rooms
  std::unordered_map<std::string, std::size_t> candidate_at;  // by id
  std::set<std::string> ids;                                  // of every room
  std::set<std::string, std::less<>> rednote_profiles;
};

// One pass of the loop: the ids it dispatched.
std::vector<std::string> monitor_pass(const std::shared_ptr<core::CoreState>& core);
// The same with the loop's rows, kept from pass to pass.
std::vector<std::string> monitor_pass(const std::shared_ptr<core::CoreState>& core,
                                      MonitorRows& kept);

// The automatic check of one room, then its next check time. A check
// stopped through `stop` (the program ending) ends without a next time.
void room_check_task(const std::string& room_id, const std::shared_ptr<core::CoreState>& core,
                     std::uint64_t interval_seconds, std::uint64_t retry_seconds,
                     std::stop_token stop = {});

// Whether the source is a Rednote profile or account alias (never checked
// automatically).
bool is_rednote_profile_source(std::string_view source);

}  // namespace plumacast::control
