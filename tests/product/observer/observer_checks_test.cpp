// The loop's readings of one drain: the room-path check, recent shopping
// messages, fresh activity ages, the live stream and the page-state text.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "plumacast/product/observer/observer_checks.hpp"

namespace plumacast::product {
namespace {

// The query is ignored and trailing slashes are dropped on both sides, so "/" equals an empty
// path. What remains must match in full: "/7300/x" is another room path, and a text that is no URL
// matches nothing.
TEST(ObserverChecks, RoomPathsAgreeWithoutTrailingSlashesOnly) {
  struct Case {
    const char* url;
    const char* room_path;
    bool same;
  };
  const Case cases[] = {
      {"https://live.douyin.com/7300", "/7300", true},
      {"https://live.douyin.com/7300", "/7300///", true},
      {"https://live.douyin.com/7300/", "/7300", true},
      {"https://live.douyin.com/7300?enter=1", "/7300", true},
      {"https://live.douyin.com/7300", "/7301", false},
      {"https://live.douyin.com/7300", "/7300/x", false},
      {"https://live.douyin.com/", "", true},
      {"not a url", "/7300", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(product::observer::same_room_path(c.url, c.room_path), c.same)
        << c.url << " " << c.room_path;
  }
}

// A room id rules a message out only when both sides have one and they differ. The 90 s limit is
// exclusive, and a message stamped later than the drain still counts as recent.
TEST(ObserverChecks, OnlyYoungShoppingMessagesOfThisRoomAreRecent) {
  struct Case {
    const char* name;
    std::string method;
    std::int64_t msg_type;
    double age_ms;
    std::string drain_room;
    std::string message_room;
    bool recent;
  };
  const Case cases[] = {
      {"same room", "WebcastLiveShoppingMessage", 2, 1000, "7300", "7300", true},
      {"another room", "WebcastLiveShoppingMessage", 2, 1000, "7300", "7301", false},
      {"message without room", "WebcastLiveShoppingMessage", 2, 1000, "7300", "", true},
      {"drain without room", "WebcastLiveShoppingMessage", 2, 1000, "", "7301", true},
      {"89.999 s old", "WebcastLiveShoppingMessage", 2, 89'999, "7300", "7300", true},
      {"90 s old", "WebcastLiveShoppingMessage", 2, 90'000, "7300", "7300", false},
      {"from the page's future", "WebcastLiveShoppingMessage", 2, -5000, "7300", "7300", true},
      {"other type", "WebcastLiveShoppingMessage", 3, 1000, "7300", "7300", false},
      {"other method", "WebcastProductChangeMessage", 2, 1000, "7300", "7300", false},
  };
  for (const auto& c : cases) {
    product::observer::BrowserDrain d;
    d.performance_ms = 200'000;
    d.room_id = c.drain_room;
    product::observer::BrowserMessage m;
    m.method = c.method;
    m.msg_type = c.msg_type;
    // Turns the age into a page time: 89999 ms gives 110001 on the drain's clock of 200000, and
    // -5000 gives 205000.
    m.performance_ms = d.performance_ms - c.age_ms;
    m.room_id = c.message_room;
    d.messages = {m};
    EXPECT_EQ(has_recent_shopping_message(d), c.recent) << c.name;
  }
}

// NaN compares false with every number, so a test that merely rejects ages below 0 or from 90000
// up would let it through. No age is not fresh here, whereas the capturing rule accepts a missing
// transport age.
TEST(ObserverChecks, AgesAreFreshWhenFiniteNotNegativeAndBelowNinetySeconds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::optional<double>, bool> cases[] = {
      {std::nullopt, false}, {0.0, true},  {89'999.9, true}, {90'000.0, false},
      {-1.0, false},         {nan, false}, {inf, false},
  };
  for (const auto& [age, fresh] : cases) {
    EXPECT_EQ(product::observer::is_fresh_age(age), fresh) << (age ? std::to_string(*age) : "none");
  }
}

// One drain is changed step by step, so each check depends on the lines above it and their order
// matters.
TEST(ObserverChecks, TheStreamLivesOnFreshActivityOfAnOpenPage) {
  product::observer::BrowserDrain d;
  d.document_ready = true;
  d.online = true;
  EXPECT_FALSE(stream_alive(d, false));  // no activity at all
  EXPECT_TRUE(stream_alive(d, true));    // a recent message
  d.message_activity_age_ms = 100;
  EXPECT_TRUE(stream_alive(d, false));
  d.websocket_known = true;  // a closed socket outweighs any activity
  EXPECT_FALSE(stream_alive(d, true));
  d.websocket_open = true;
  // With the message age cleared and no recent message, the transport age alone has to keep the
  // stream alive.
  d.message_activity_age_ms.reset();
  d.transport_activity_age_ms = 100;
  EXPECT_TRUE(stream_alive(d, false));
  // Being offline outweighs a recent message, an open socket and the fresh transport age still set
  // from the step before.
  d.online = false;
  EXPECT_FALSE(stream_alive(d, true));
}

TEST(ObserverChecks, ThePageStateTextHasItsElevenPairsInOrder) {
  product::observer::BrowserDrain d;
  d.document_ready = true;
  d.ecommerce_surface_found = true;
  // The second name lacks the "Webcast" prefix and is still enough for the shopping subscription
  // pair to read true.
  d.subscriptions = {"WebcastChatMessage", "LiveShoppingMessage"};
  d.websocket_known = true;
  // The product is empty: the pair for the current product reports that one is present, not that
  // it has a usable id or title.
  d.current = product::observer::BrowserProduct{};
  d.messages.resize(3);
  d.catalog.resize(12);
  // The whole text is compared, so names, order and separators are all fixed. Fields not set above
  // show their defaults, such as online being true and the socket not open.
  EXPECT_EQ(page_state_text(d),
            "页面就绪=true；商品区域=true；消息实例=false；商品订阅=true；套接字可见=true；"
            "连接打开=false；在线=true；当前讲解=true；本次消息=3；目录商品=12；登录入口=false");
}

}  // namespace
}  // namespace plumacast::product
