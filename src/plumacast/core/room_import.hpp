#pragma once
// Adding rooms from pasted text: links, share texts of the mobile apps,
// "名字|链接" lines and Douyin account numbers. Existing rooms are never
// touched and no check is started; the monitor loop picks the new rooms up.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core {

struct CoreState;

inline constexpr std::size_t kImportCandidateLimit = 50;
inline constexpr std::size_t kImportAccountLookups = 5;
inline constexpr std::size_t kImportShareFetches = 4;
// Every snapshot carries each room's address and name, polled every second
// or two: a pasted text of any length must not become one.
inline constexpr std::size_t kImportAddressBytes = 2048;
inline constexpr std::size_t kImportNameChars = 80;

// A Douyin account found by its number.
struct FoundDouyinAccount {
  std::string profile_url;
  std::string nickname;
};

// Looks up one Douyin account number: the account, nothing when no account
// has the number, or the reason the search failed. The account search lives
// with the site code above the core, so the caller hands it in; without one
// the numbers are added unidentified and wait for a later check.
using DouyinAccountSearch =
    std::function<base::Result<std::optional<FoundDouyinAccount>>(std::string_view account_id)>;

base::Result<model::ImportRoomsResult> import_rooms_from_text(
    CoreState& core, std::string_view text, bool auto_record,
    const DouyinAccountSearch& search = {});

// The account rules the store needs to keep one room per account.
store::RoomIdentity room_identity();

// The command body: the result as JSON text.
base::Result<std::string> import_rooms(CoreState& core, std::string_view text, bool auto_record,
                                       const DouyinAccountSearch& search = {});

}  // namespace plumacast::core
