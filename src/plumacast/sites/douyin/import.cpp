/*
 * Adapts the Douyin account search to the room import's lookup callback, turning a search hit into
 * a profile address and, when it says more than the id, a nickname.
 */
#include "plumacast/sites/douyin/import.hpp"

#include "plumacast/sites/douyin/search.hpp"

namespace plumacast::sites::douyin {

core::DouyinAccountSearch douyin_import_search(const resolve::ResolveHost& app, std::string proxy,
                                               std::stop_token stop) {
  // `app` is held by reference and must outlive the callback.
  return [&app, proxy = std::move(proxy), stop = std::move(stop)](
             std::string_view account_id) -> base::Result<std::optional<core::FoundDouyinAccount>> {
    auto found = douyin_search_account(account_id, app, proxy, stop);
    if (!found) return base::fail(found.error());
    core::FoundDouyinAccount account;
    account.profile_url = found->canonical_source;
    if (found->room_name != account_id) account.nickname = found->room_name;
    return account;
  };
}

}  // namespace plumacast::sites::douyin
