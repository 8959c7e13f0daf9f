/*
 * Passes JSON reports of a page's studio request to studio_info_hook and checks what ends up in
 * the resolve cache of room 12345. message and live_reply build the report, run sends it through a
 * new slot, and is_live and code_of read the slot. An empty slot means the report was ignored;
 * otherwise the slot holds either a ResolveResult or a BigoOutcome. A report counts only if it
 * comes from the room's own page, is a POST to the studio address, and names the room in its body
 * or, when the body can't be read, in its reply.
 */
#include "plumacast/sites/bigo/hook.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plumacast/sites/bigo/studio.hpp"

namespace plumacast {
namespace {

using resolve::BigoOutcome;
using Json = nlohmann::json;

const std::string kPage = "https://www.bigo.tv/12345";

// The siteId in the reply is what ties it to a room when the request body is unreadable.
std::string live_reply(std::string_view room = "12345", int alive = 1) {
  return Json{{"code", 0},
              {"data",
               {{"siteId", room},
                {"alive", alive},
                {"nick_name", "主播"},
                {"hls_src", "https://cdn.example.net/live/a.m3u8"}}}}
      .dump();
}

// "<null>" stands for a JSON null, as a std::string has no way to be absent. An empty string stays
// an empty text, which is a case of its own.
std::string message(std::string body, long status, std::string reply,
                    std::string url = sites::bigo::studio_info_address(),
                    std::string method = "POST") {
  Json m{{"url", url}, {"method", method}, {"status", status}};
  m["body"] = body == "<null>" ? Json(nullptr) : Json(body);
  m["reply"] = reply == "<null>" ? Json(nullptr) : Json(reply);
  return m.dump();
}

// Each call gets a new slot, so no case sees the result of another. `before` fills the slot first,
// for tests about replacing a stored result.
std::optional<resolve::CachedOutcome> run(const std::string& text, const std::string& page = kPage,
                                          std::optional<resolve::CachedOutcome> before = {}) {
  auto slot = resolve::new_resolve_cache("12345");
  if (before) resolve::cache_resolve_result(*slot, *before);
  sites::bigo::studio_info_hook(*slot, text, page);
  return resolve::cached_resolve_result(*slot);
}

// False for an empty slot, an outcome code and an offline result alike; tests that need an empty
// slot check the optional itself.
bool is_live(const std::optional<resolve::CachedOutcome>& o) {
  auto* r = o ? std::get_if<model::ResolveResult>(&*o) : nullptr;
  return r && r->live;
}

// Gives nullopt both for an empty slot and for a stored ResolveResult.
std::optional<BigoOutcome> code_of(const std::optional<resolve::CachedOutcome>& o) {
  auto* c = o ? std::get_if<BigoOutcome>(&*o) : nullptr;
  return c ? std::optional<BigoOutcome>(*c) : std::nullopt;
}

TEST(BigoHook, TheAddressIsSixtyFourBytes) {
  EXPECT_EQ(sites::bigo::studio_info_address().size(), 64u);
  const std::string script = sites::bigo::studio_hook_script();
  EXPECT_NE(script.find(sites::bigo::studio_info_address()), std::string::npos);
  EXPECT_NE(script.find(sites::bigo::kHookChannel), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
}

TEST(BigoHook, LiveReplyOfTheVerifiedRequestIsStored) {
  EXPECT_TRUE(is_live(run(message("siteId=12345", 200, live_reply()))));
  // The page's own form may carry other fields around siteId.
  EXPECT_TRUE(is_live(run(message("a=1&siteId=12345&b=2", 200, live_reply()))));
}

TEST(BigoHook, AnotherRoomsRequestIsIgnoredEvenWhenItSaysNeedLogin) {
  const std::string need_login = Json{{"code", 0}, {"data", {{"needLogin", true}}}}.dump();
  EXPECT_FALSE(run(message("siteId=999", 200, need_login)));
  // The reply names room 12345, but the readable body names 999, and the body decides.
  EXPECT_FALSE(run(message("siteId=999", 200, live_reply())));
  // Two siteId values, one of them foreign.
  EXPECT_FALSE(run(message("siteId=12345&siteId=999", 200, live_reply())));
}

TEST(BigoHook, UnreadableBodiesStillCountWhenTheReplyNamesTheRoom) {
  // No body (the page posted something that is not text) or one over the cap.
  EXPECT_TRUE(is_live(run(message("<null>", 200, live_reply()))));
  // An empty body names no room and is treated like a missing one, so the reply's siteId decides.
  EXPECT_TRUE(is_live(run(message("", 200, live_reply()))));
  EXPECT_TRUE(is_live(run(message(std::string(70000, 'x'), 200, live_reply()))));
  // ... but an unverified refusal is not taken.
  const std::string need_login = Json{{"code", 0}, {"data", {{"needLogin", true}}}}.dump();
  // With no body and no siteId in the reply, nothing links the refusal to this room. The next line
  // sends the same reply with a body that names the room, and it is stored.
  EXPECT_FALSE(run(message("<null>", 200, need_login)));
  EXPECT_EQ(code_of(run(message("siteId=12345", 200, need_login))), BigoOutcome::login_required);
}

TEST(BigoHook, StatusCodesOfTheVerifiedRequest) {
  const struct {
    long status;
    BigoOutcome want;
  } cases[] = {{401, BigoOutcome::login_required},
               {403, BigoOutcome::verification_required},
               {429, BigoOutcome::rate_limited},
               {500, BigoOutcome::connection_failed},
               {0, BigoOutcome::connection_failed}};
  // These statuses give their outcome without any reply text, so the body is the only proof of the
  // room; without it the slot stays empty.
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(run(message("siteId=12345", c.status, "<null>"))), c.want) << c.status;
    // Unverified: nothing is stored.
    EXPECT_FALSE(run(message("<null>", c.status, "<null>"))) << c.status;
  }
}

TEST(BigoHook, UnconfirmedNeverReplacesAStoredResult) {
  model::ResolveResult offline;
  offline.platform = "bigo";
  offline.live = false;
  // The reply can't be parsed, which makes the result unconfirmed. The offline result stored
  // beforehand has to survive it; in an empty slot, as below, unconfirmed is stored.
  auto after = run(message("siteId=12345", 200, "not json"), kPage, offline);
  auto* r = after ? std::get_if<model::ResolveResult>(&*after) : nullptr;
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->live);
  // A reply over 1 MiB is unconfirmed too.
  EXPECT_EQ(code_of(run(message("siteId=12345", 200, std::string(1048577, ' ')))),
            BigoOutcome::unconfirmed);
  // Status 200 without a reply says nothing about the room, unlike the error statuses, which are
  // enough by themselves.
  EXPECT_EQ(code_of(run(message("siteId=12345", 200, "<null>"))), BigoOutcome::unconfirmed);
}

TEST(BigoHook, OnlyTheStudioRequestOfThisRoomsPageCounts) {
  const std::string ok = message("siteId=12345", 200, live_reply());
  // The view went to another room, or to a page without one.
  EXPECT_FALSE(run(ok, "https://www.bigo.tv/777"));
  EXPECT_FALSE(run(ok, "about:blank"));
  // A language part in front of the room number still gives the same room.
  EXPECT_TRUE(is_live(run(ok, "https://www.bigo.tv/en/12345")));
  // Other addresses and methods.
  const std::string prefix = sites::bigo::studio_info_address();
  // One more letter makes it a different path, so the start of the address matching is not enough;
  // only a query may follow, as in the last case.
  EXPECT_FALSE(run(message("siteId=12345", 200, live_reply(), prefix + "X")));
  EXPECT_FALSE(run(message("siteId=12345", 200, live_reply(), "https://ta.bigo.tv/other")));
  // Same host and path over http: the scheme is part of the comparison.
  EXPECT_FALSE(run(message("siteId=12345", 200, live_reply(),
                           "http://ta.bigo.tv/official_website/"
                           "studio/getInternalStudioInfo")));
  EXPECT_FALSE(run(message("siteId=12345", 200, live_reply(), prefix, "GET")));
  // A query after the path is still the studio request.
  EXPECT_TRUE(is_live(run(message("siteId=12345", 200, live_reply(), prefix + "?x=1"))));
}

TEST(BigoHook, OtherShapesAreDropped) {
  // After the three texts that are no JSON object, each entry breaks one field: a numeric url, a
  // numeric body, a status given as text, a missing reply, a negative status. The reply may be
  // null but its key must be there.
  const char* shapes[] = {
      "",
      "[]",
      "not json",
      R"({"url":1,"method":"POST","body":"siteId=12345","status":200,"reply":""})",
      R"({"url":"u","method":"POST","body":5,"status":200,"reply":""})",
      R"({"url":"u","method":"POST","body":null,"status":"200","reply":""})",
      R"({"url":"u","method":"POST","body":null,"status":200})",
      R"({"url":"u","method":"POST","body":null,"status":-1,"reply":null})",
  };
  for (const char* s : shapes) EXPECT_FALSE(sites::bigo::read_studio_message(s)) << s;
  auto m = sites::bigo::read_studio_message(message("<null>", 200, "<null>"));
  ASSERT_TRUE(m);
  // A null body or reply is a valid message and reads as an absent value, not as an empty string.
  EXPECT_FALSE(m->body);
  EXPECT_FALSE(m->reply);
}

}  // namespace
}  // namespace plumacast
