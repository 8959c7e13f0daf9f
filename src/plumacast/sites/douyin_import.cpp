/*
 * Adapts the account search to the callable the import expects, reducing a hit to its profile
 * address and an optional nickname.
 */
#include "plumacast/sites/douyin_import.hpp"

#include "plumacast/sites/douyin_search.hpp"

namespace plumacast::platform {

core::DouyinAccountSearch douyin_import_search(const ResolveHost& app, std::string proxy) {
  // The host is captured by reference and must outlive the returned callable; the proxy text is
  // owned by it.
  return [&app, proxy = std::move(proxy)](
             std::string_view account_id) -> Result<std::optional<core::FoundDouyinAccount>> {
    auto found = douyin_search_account(account_id, app, proxy);
    if (!found) return fail(found.error());
    core::FoundDouyinAccount account;
    account.profile_url = found->canonical_source;
    // A name that merely repeats the id is not stored as a nickname.
    if (found->room_name != account_id) account.nickname = found->room_name;
    return account;
  };
}

}  // namespace plumacast::platform
