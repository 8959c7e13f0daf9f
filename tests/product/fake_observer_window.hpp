#pragma once
// The observer page and its hidden window as the observer loop sees them,
// scripted by the tests: drains built on the fake clock, cycle and final
// answers from callbacks, navigations and the close recorded.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "plumacast/base/json.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/shutdown.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/product/observer/drain.hpp"
#include "plumacast/product/observer/observer_script.hpp"
#include "plumacast/resolve/hidden_window.hpp"

namespace plumacast::product_test {

using namespace plumacast::product;

inline constexpr std::string_view kLiveUrl = "https://live.douyin.com/7300";

// The observer page as the loop sees it: one new page sample per drain
// while a product is shown, on a page clock that follows the fake clock.
struct FakePage {
  os::FakeClock* clock = nullptr;
  std::uint64_t sequence = 0;
  std::string probe = "p1";
  std::string promotion = "A";
  std::string title = "保温杯";
  std::string room_path = "/7300/";
  bool dialog = false;
  // Whether a shown product also produces page samples for the batch.
  bool samples = true;
  // Whether the page reports fresh message activity.
  bool activity = true;

  // Entries not yet acknowledged by a receipt; every drain carries them
  // all again, as the observer page does.
  std::vector<base::json::Value> pending;
  std::uint64_t acknowledged = 0;

  base::json::Value drain(double secs) {
    const double ms = 100'000.0 + secs * 1000.0;
    const std::string at = base::timefmt::rfc3339_utc(clock->system_now());
    base::json::Value d = {{"version", std::string(product::observer::kObserverVersion)},
                           {"probe_id", probe},
                           {"captured_at", at},
                           {"performance_ms", ms},
                           {"room_id", "7300"},
                           {"document_ready", true},
                           {"online", true},
                           {"login_dialog_visible", dialog},
                           {"room_path", room_path}};
    if (activity) d["message_activity_age_ms"] = 100.0;
    base::json::Value entries = base::json::Value::array();
    if (!promotion.empty()) {
      base::json::Value product = {{"promotion_id", promotion},
                                   {"product_id", "prod-" + promotion},
                                   {"shop_id", "shop"},
                                   {"title", title}};
      d["current"] = product;
      if (samples)
        pending.push_back({{"sequence", ++sequence},
                           {"kind", "page"},
                           {"performance_ms", ms},
                           {"captured_at", at},
                           {"room_id", "7300"},
                           {"eligible", true},
                           {"product", product}});
    }
    std::erase_if(pending, [&](const base::json::Value& e) {
      return e["sequence"].get<std::uint64_t>() <= acknowledged;
    });
    for (const auto& e : pending) entries.push_back(e);
    d["delivery"] = {{"through_sequence", sequence},
                     {"catalog_revision", std::uint64_t{0}},
                     {"entries", entries}};
    return d;
  }
};

// The hidden observer window, scripted: cycle answers from `cycle`, the
// final drain from `final_answer`, navigations and the close recorded.
class FakeWindow final : public resolve::HiddenWindow {
 public:
  // What navigations answer (success by default).
  base::Status navigation_result;
  const std::string& label() const override { return label_; }
  base::Status navigate(const std::string& uri, std::chrono::milliseconds) override {
    std::lock_guard lock(mutex);
    navigations.push_back(now_secs());
    navigated_to.push_back(uri);
    return navigation_result;
  }
  base::Result<base::json::Value> evaluate_json(std::string_view script) override {
    if (script == product::observer::final_drain_script()) {
      final_calls++;
      auto r = final_answer();
      final_returned = true;
      return r;
    }
    {
      std::lock_guard lock(mutex);
      const std::string text(script);
      receipts_seen.push_back(text.find("\"probe_id\":\"p1\"") != std::string::npos);
      // The receipt the page gets: what the store acknowledged.
      const std::string key = "\"through_sequence\":";
      if (auto at = text.find(key); at != std::string::npos && page != nullptr) {
        page->acknowledged = std::stoull(text.substr(at + key.size()));
      }
    }
    cycles++;
    return cycle(now_secs());
  }
  base::Status disable_context_menu() override { return {}; }
  base::Status set_muted(bool) override { return {}; }
  base::Status keep_running() override { return {}; }
  std::string current_uri() override { return std::string(kLiveUrl); }
  void close() override { closed = true; }

  double now_secs() const { return static_cast<double>(core::product_monotonic_ns(*core)) / 1e9; }

  core::CoreState* core = nullptr;
  FakePage* page = nullptr;
  std::function<base::Result<base::json::Value>(double)> cycle = [](double) {
    return base::json::Value();
  };
  std::function<base::Result<base::json::Value>()> final_answer = [] {
    return base::json::Value();
  };
  std::mutex mutex;
  std::vector<double> navigations;
  std::vector<std::string> navigated_to;
  std::vector<bool> receipts_seen;
  std::atomic<int> cycles{0};
  std::atomic<int> final_calls{0};
  std::atomic<bool> final_returned{false};
  std::atomic<bool> closed{false};
  // The test makes the final drain hang on purpose.
  std::atomic<bool> hanging{false};

 private:
  std::string label_ = "douyin-product-rec1-0000abcd";
};

}  // namespace plumacast::product_test
