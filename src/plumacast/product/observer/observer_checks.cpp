/*
 * Answers the loop's questions about a single drain and renders its state as text. The functions
 * keep no state between calls, so they can run in any order, and periods that span several drains
 * are timed by the caller. Odd ages are treated in two ways: has_recent_shopping_message takes a
 * negative or NaN age as 0 and thus as fresh, while is_fresh_age refuses both.
 */
#include "plumacast/product/observer/observer_checks.hpp"

#include <cmath>

#include "plumacast/resolve/url.hpp"

namespace plumacast::product::observer {

namespace {

// "/123//" becomes "/123" and "/" becomes empty, so a root path equals an empty one.
std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

const char* word(bool b) {
  return b ? "true" : "false";
}

}  // namespace

bool same_room_path(std::string_view live_url, std::string_view room_path) {
  auto url = resolve::url::Url::parse(live_url);
  if (!url) return false;
  // Kept in a named string because the view compared below points into it.
  const std::string path = url->path();
  return without_trailing_slashes(path) == without_trailing_slashes(room_path);
}

std::string page_state_text(const BrowserDrain& d) {
  bool subscription = false;
  for (const auto& s : d.subscriptions) {
    if (s == "WebcastLiveShoppingMessage" || s == "LiveShoppingMessage") subscription = true;
  }
  std::string out;
  auto pair = [&](std::string_view label, std::string_view value) {
    if (!out.empty()) out += "；";
    out += label;
    out += '=';
    out += value;
  };
  pair("页面就绪", word(d.document_ready));
  pair("商品区域", word(d.ecommerce_surface_found));
  pair("消息实例", word(d.message_instance_found));
  pair("商品订阅", word(subscription));
  pair("套接字可见", word(d.websocket_known));
  pair("连接打开", word(d.websocket_open));
  pair("在线", word(d.online));
  pair("当前讲解", word(d.current.has_value()));
  pair("本次消息", std::to_string(d.messages.size()));
  pair("目录商品", std::to_string(d.catalog.size()));
  pair("登录入口", word(d.login_entry_visible));
  return out;
}

bool has_recent_shopping_message(const BrowserDrain& d) {
  for (const auto& m : d.messages) {
    if (m.method != "WebcastLiveShoppingMessage" || m.msg_type != 2) continue;
    double age = d.performance_ms - m.performance_ms;
    if (!(age > 0.0)) age = 0.0;  // negative (and NaN) ages count as 0
    if (age >= kFreshAgeMs) continue;
    // An empty room id on either side counts as a match.
    if (d.room_id.empty() || m.room_id.empty() || d.room_id == m.room_id) return true;
  }
  return false;
}

bool is_fresh_age(std::optional<double> age_ms) {
  return age_ms && std::isfinite(*age_ms) && *age_ms >= 0.0 && *age_ms < kFreshAgeMs;
}

bool stream_alive(const BrowserDrain& d, bool recent_message) {
  if (!d.document_ready || !d.online) return false;
  if (d.websocket_known && !d.websocket_open) return false;
  // Message activity counts even when the socket could not be observed; transport activity counts
  // only with a socket reported open.
  return recent_message || is_fresh_age(d.message_activity_age_ms) ||
         (d.websocket_open && is_fresh_age(d.transport_activity_age_ms));
}

bool has_complete_current(const BrowserDrain& d) {
  return d.current && is_usable_product(*d.current);
}

}  // namespace plumacast::product::observer
