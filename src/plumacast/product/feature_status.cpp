/*
 * Builds the product block of a snapshot from the store alone, in four reads: the stored login
 * word, which becomes display texts, then the active sessions, the latest 100 sessions and the
 * settings. One store lock spans the four, so the block describes a single moment, and the first
 * read that fails ends the call without a partial block.
 */
#include "plumacast/product/feature_status.hpp"

#include "plumacast/store/app_state.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::product {

model::DouyinLoginStatus login_status_texts(std::string_view word) {
  if (word == "checking") return {"checking", "检查中", "正在确认抖音登录状态。"};
  if (word == "unreachable") return {"unreachable", "无法连接", "无法连接抖音，登录状态未知"};
  if (word == "logged_in")
    return {"logged_in", "已登录", "抖音登录状态保存在应用专属 WebView2 环境中。"};
  // Unknown words end here too, so a stored value outside the three above is shown as logged out.
  return {"logged_out", "未登录", "请先由本人在可见窗口中登录抖音。"};
}

base::Result<model::ProductFeatureStatus> feature_status(core::CoreState& core) {
  auto store = core.store.lock();
  auto word = store::get_app_state(*store, "douyin_login_status");
  if (!word) return std::unexpected(word.error());
  auto login = login_status_texts(word->value_or("logged_out"));
  model::ProductFeatureStatus block;
  block.observer_version = std::string(product::observer::kObserverVersion);
  block.login_status = login.status;
  block.login_label = login.label;
  block.login_message = login.message;
  auto active = store::list_active_product_sessions(*store);
  if (!active) return std::unexpected(active.error());
  block.active_sessions = std::move(*active);
  auto recent = store::list_recent_product_sessions(*store, 100);
  if (!recent) return std::unexpected(recent.error());
  block.recent_recordings = std::move(*recent);
  auto settings = store::load_settings(*store);
  if (!settings) return std::unexpected(settings.error());
  block.observer_limit = settings->product_max_observers;
  return block;
}

}  // namespace plumacast::product
