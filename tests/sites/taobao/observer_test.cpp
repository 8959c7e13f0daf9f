// The Taobao page observer on a fake clock, and the address rules of the
// official window.

#include "plumacast/sites/taobao/observer.hpp"

#include <gtest/gtest.h>

namespace plumacast::sites::taobao {
namespace {

using namespace std::chrono_literals;

const std::string kRoom = "https://tbzb.taobao.com/live?liveId=12";

// The defaults give a request that is recorded for kRoom when the data names liveId 12. Prefix and
// host can be replaced separately, so that a case breaks one rule at a time.
std::string detail_request(const std::string& data,
                           const std::string& prefix = std::string(kRoomDetailPrefix),
                           const std::string& host = "h5api.m.taobao.com") {
  return "https://" + host + prefix +
         "1.0/?jsv=2.7.2&appKey=71920463&data=" + resolve::url::form_encode(data);
}

resolve::taobao_web::Json observation() {
  return resolve::taobao_web::Json{{"liveId", "12"}, {"streamStatus", "0"}};
}

// A liveId of 0 is refused although the parameter is present. A new observer is at operation 0;
// begin_operation must be called to reach operation 1.
TEST(TaobaoObserver, NeedsALiveId) {
  auto bad = new_observer("https://tbzb.taobao.com/live?liveId=0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "请选择淘宝网页直播间地址");
  auto good = new_observer(kRoom);
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)->live_id, "12");
  EXPECT_EQ(current_operation(**good), 0u);
}

// A stored result is handed out only while its operation number is the current one and it is no
// more than 30 s old.
TEST(TaobaoObserver, OnlyTheCurrentOperationsFreshResultCounts) {
  os::FakeClock clock;
  auto o = *new_observer(kRoom, clock);
  begin_operation(*o);
  EXPECT_EQ(current_operation(*o), 1u);
  clock.advance(9s);
  EXPECT_EQ(since_operation_start(*o), 9s);

  store_result(*o, 1, observation());
  auto taken = take_result(*o);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->operation, 1u);
  EXPECT_EQ(taken->outcome, observation());
  EXPECT_TRUE(take_result(*o)) << "taking leaves the slot";

  // A reply caught for the page before a reload is dropped.
  begin_operation(*o);
  EXPECT_EQ(since_operation_start(*o), 0s);
  EXPECT_FALSE(take_result(*o)) << "a navigation empties the slot";
  // The late reply carries operation 1 while operation 2 is running, so nothing may come out of
  // the slot.
  store_result(*o, 1, observation());
  EXPECT_FALSE(take_result(*o));

  // A failure category passes through the slot like an observation, so a caller can tell a failed
  // reply from no reply yet.
  store_result(*o, 2, std::unexpected(FailureCategory::rate_limited));
  taken = take_result(*o);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->outcome, std::unexpected(FailureCategory::rate_limited));
  // No time has passed since storing, so the age is exactly 30 s here and 31 s after the next
  // advance: the limit is inclusive.
  clock.advance(30s);
  EXPECT_TRUE(take_result(*o)) << "30 s old is still fresh";
  clock.advance(1s);
  EXPECT_FALSE(take_result(*o)) << "31 s old is not used";
}

TEST(TaobaoObserver, DetailRequestTest) {
  os::FakeClock clock;
  auto o = *new_observer(kRoom, clock);
  begin_operation(*o);
  struct Case {
    std::string uri;
    bool recorded;
  };
  // The liveId may be the string or the number 12, but the string 012 is no match despite its
  // equal value. The other refusals come from another room, a missing id, data that is not JSON,
  // another API or host, an explicit port, plain http, and a data parameter that is repeated or
  // absent.
  const Case cases[] = {
      {detail_request(R"({"liveId":"12","productType":"live"})"), true},
      {detail_request(R"({"liveId":12})", std::string(kLiveDetailPrefix)), true},
      {detail_request(R"({"liveId":"13"})"), false},
      {detail_request(R"({"liveId":"012"})"), false},
      {detail_request(R"({"id":"12"})"), false},
      {detail_request("not json"), false},
      {detail_request(R"({"liveId":"12"})", "/h5/mtop.other.api/"), false},
      {detail_request(R"({"liveId":"12"})", std::string(kRoomDetailPrefix), "h5api.m.tmall.com"),
       false},
      {detail_request(R"({"liveId":"12"})", std::string(kRoomDetailPrefix),
                      "h5api.m.taobao.com:8443"),
       false},
      {"http://h5api.m.taobao.com/h5/mtop.roomstudio.live.detail.get/1.0/?data=" +
           resolve::url::form_encode(R"({"liveId":"12"})"),
       false},
      {detail_request(R"({"liveId":"12"})") +
           "&data=" + resolve::url::form_encode(R"({"liveId":"12"})"),
       false},
      {"https://h5api.m.taobao.com/h5/mtop.roomstudio.live.detail.get/1.0/", false},
  };
  for (const Case& c : cases) {
    note_detail_request(*o, c.uri);
    // Taking removes the entry, so one request cannot be matched to two replies.
    EXPECT_EQ(take_pending_request(*o, c.uri).has_value(), c.recorded) << c.uri;
    EXPECT_FALSE(take_pending_request(*o, c.uri)) << "taken once: " << c.uri;
  }

  // A request keeps the operation it was sent in.
  const std::string first = detail_request(R"({"liveId":"12","t":1})");
  note_detail_request(*o, first);
  begin_operation(*o);
  // Noted in operation 1 and taken in operation 2, the request still gives 1. A reply stored under
  // that number is then dropped as out of date.
  EXPECT_EQ(take_pending_request(*o, first), 1u);

  // More than 31 pending requests are emptied before the next one.
  for (int i = 0; i < 32; ++i) {
    // The t field makes each address different; requests are looked up by their full address.
    note_detail_request(*o, detail_request(R"({"liveId":"12","t":)" + std::to_string(i) + "}"));
  }
  // The 32nd request found 31 pending and was added. The next one finds 32, so the list is emptied
  // first and ends with a single entry.
  EXPECT_EQ(o->pending.size(), 32u);
  const std::string last = detail_request(R"({"liveId":"12","t":"last"})");
  note_detail_request(*o, last);
  EXPECT_EQ(o->pending.size(), 1u);
  EXPECT_EQ(take_pending_request(*o, last), 2u);
}

TEST(TaobaoWindowAddresses, Navigation) {
  struct Case {
    std::string address;
    bool allowed, taobao_page;
  };
  // Allowed and taobao_page differ: detail.tmall.com may be opened but is no Taobao page. Refused
  // addresses include look-alike hosts with the listed name at the wrong place, plain http, port
  // 8443, a user name and a file address. Letter case in the host does not matter.
  const Case cases[] = {
      {"about:blank", true, false},
      {"about:srcdoc", false, false},
      {"https://tbzb.taobao.com/live?liveId=1", true, true},
      {"https://login.taobao.com/member/login.jhtml", true, true},
      {"https://login.m.tmall.com/", true, true},
      {"https://passport.taobao.com/x", true, true},
      {"https://taobao.com/", true, true},
      {"https://g.alicdn.taobao.com/", true, false},
      {"https://detail.tmall.com/item.htm", true, false},
      {"https://TMALL.com/", true, false},
      {"https://nottaobao.com/", false, false},
      {"https://taobao.com.evil.example/", false, false},
      {"http://www.taobao.com/", false, false},
      {"https://www.taobao.com:8443/", false, false},
      {"https://u@www.taobao.com/", false, false},
      {"file:///etc/passwd", false, false},
  };
  for (const Case& c : cases) {
    const auto u = resolve::url::Url::parse(c.address);
    // Each address must parse, so that a refusal below comes from the rules and not from the
    // parser.
    ASSERT_TRUE(u) << c.address;
    EXPECT_EQ(is_allowed_navigation(*u), c.allowed) << c.address;
    EXPECT_EQ(is_taobao_page(*u), c.taobao_page) << c.address;
  }
  // A listed name matches itself and its subdomains, split at a dot. The bare .com ends both
  // entries but matches neither.
  const std::string_view list[] = {"a.com", "b.com"};
  EXPECT_TRUE(host_in_list(list, "b.com"));
  EXPECT_TRUE(host_in_list(list, "x.a.com"));
  EXPECT_FALSE(host_in_list(list, "xa.com"));
  EXPECT_FALSE(host_in_list(list, ".com"));
}

// The first argument is an origin with no trailing slash; path, query and fragment of the address
// play no part. The last case is refused although the origins agree, because detail.tmall.com is
// not a Taobao page.
TEST(TaobaoWindowAddresses, SamePage) {
  const auto live = *resolve::url::Url::parse("https://tbzb.taobao.com/live?liveId=1#x");
  EXPECT_TRUE(is_same_page("https://tbzb.taobao.com", live));
  EXPECT_FALSE(is_same_page("https://tbzb.taobao.com/", live));
  EXPECT_FALSE(is_same_page("https://www.taobao.com", live));
  EXPECT_TRUE(
      is_same_page("https://www.taobao.com", *resolve::url::Url::parse("https://WWW.taobao.com/")));
  EXPECT_FALSE(is_same_page("https://detail.tmall.com",
                            *resolve::url::Url::parse("https://detail.tmall.com/")));
}

}  // namespace
}  // namespace plumacast::sites::taobao
