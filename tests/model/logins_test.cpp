/*
 * Checks the JSON records that logins, the watch helper and other helpers exchange or store: what
 * each reader accepts, the exact message when it refuses, and the exact text each writer gives.
 * Most reader tests reduce a result to one string and compare it in a table, with "ok" for
 * success. The readers differ in how they treat unknown keys, so those cases are kept apart for
 * each record. The writer tests compare whole strings and read several of them back, which ties
 * the two halves together.
 */
#include "plumacast/model/logins.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace plumacast::model {
namespace {

// A template because each reader returns a result of its own type, while the tables need one type
// to compare.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

// The record tests handle this as plain text and expect it back unchanged.
constexpr const char* kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The approvals share their first four keys and differ in the fifth, so its name selects which
// reader the text suits. Extra text goes just before the closing brace and has to begin with a
// comma.
std::string approval_text(const std::string& fifth_key, const std::string& extra = "") {
  return std::string(R"({"version":1,"consent":true,"saved_at":1767225600,"proxy_digest":")") +
         kDigest + R"(",")" + fifth_key + R"(":"v")" + extra + "}";
}

// Bigo, Taobao and stored records refuse an unknown key, while the Kuaishou reader skips it. A
// repeated key is an error whether it stands in the record itself or in an approval nested in it.
TEST(LoginRecordsRead, UnknownKeysAreRefusedOnlyWhereTheRecordSaysSo) {
  struct Case {
    const char* what;
    // Held as a function because the cases call different readers. A Bigo record with "source" has
    // both an unknown key and a missing one; the unknown key is reported, as it is met while
    // reading, before the absence is known. Kuaishou skips "other", so there the missing "source"
    // is what remains to report.
    std::function<std::string()> read;
    const char* expected;
  } cases[] = {
      {"bigo", [] { return outcome(read_bigo_approval(approval_text("account_id"))); }, "ok"},
      {"bigo extra",
       [] { return outcome(read_bigo_approval(approval_text("account_id", R"(,"extra":0)"))); },
       "unknown field `extra`, expected one of `version`, `consent`, `saved_at`, "
       "`proxy_digest`, `account_id`"},
      {"bigo with the taobao key",
       [] { return outcome(read_bigo_approval(approval_text("source"))); },
       "unknown field `source`, expected one of `version`, `consent`, `saved_at`, "
       "`proxy_digest`, `account_id`"},
      {"taobao", [] { return outcome(read_approval(approval_text("source"))); }, "ok"},
      {"taobao extra",
       [] { return outcome(read_approval(approval_text("source", R"(,"extra":{"a":[1]})"))); },
       "unknown field `extra`, expected one of `version`, `consent`, `saved_at`, "
       "`proxy_digest`, `source`"},
      {"kuaishou extra",
       [] { return outcome(read_kuaishou_approval(approval_text("source", R"(,"extra":0)"))); },
       "ok"},
      {"kuaishou missing source",
       [] { return outcome(read_kuaishou_approval(approval_text("other"))); },
       "missing field `source`"},
      {"taobao repeated key",
       [] { return outcome(read_approval(approval_text("source", R"(,"consent":false)"))); },
       "duplicate field `consent`"},
      {"stored without approval", [] { return outcome(read_stored(R"({"version":1})")); }, "ok"},
      {"stored without version", [] { return outcome(read_stored(R"({"approval":null})")); },
       "missing field `version`"},
      {"stored extra", [] { return outcome(read_stored(R"({"version":1,"note":""})")); },
       "unknown field `note`, expected `version` or `approval`"},
      {"stored holding an extended approval",
       [] {
         // The nested approval is read as strictly as one on its own, and its message comes
         // through unchanged, without a hint that it lay inside another record.
         return outcome(read_stored(R"({"version":1,"approval":)" +
                                    approval_text("source", R"(,"x":1)") + "}"));
       },
       "unknown field `x`, expected one of `version`, `consent`, `saved_at`, `proxy_digest`, "
       "`source`"},
      {"stored holding an approval with a repeated key",
       [] {
         // The second "source" has a different value, and neither is preferred: the repetition
         // alone is refused.
         return outcome(read_stored(R"({"version":1,"approval":)" +
                                    approval_text("source", R"(,"source":"w")") + "}"));
       },
       "duplicate field `source`"},
      {"stored not an object", [] { return outcome(read_stored(R"("x")")); },
       "invalid type: string \"x\", expected struct Stored"},
      {"approval not an object",
       [] { return outcome(read_stored(R"({"version":1,"approval":true})")); },
       "invalid type: boolean `true`, expected struct Approval"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected) << c.what;
}

// 256 is the first number past eight unsigned bits, so it shows a reader that would cut the
// version down to 0 instead of refusing it.
TEST(LoginRecordsRead, VersionMustFitEightBits) {
  const std::string expected = "invalid value: integer `256`, expected u8";
  std::string approval = approval_text("source");
  // Eleven is the length of the replaced text: nine characters for the quoted key, one for the
  // colon and one for the digit.
  approval.replace(approval.find(R"("version":1)"), 11, R"("version":256)");
  std::string bigo = approval_text("account_id");
  bigo.replace(bigo.find(R"("version":1)"), 11, R"("version":256)");
  EXPECT_EQ(outcome(read_approval(approval)), expected);
  EXPECT_EQ(outcome(read_bigo_approval(bigo)), expected);
  EXPECT_EQ(outcome(read_kuaishou_approval(approval)), expected);
  EXPECT_EQ(outcome(read_stored(R"({"version":256})")), expected);
  EXPECT_EQ(outcome(read_payload(R"({"version":256,"consent":true,"saved_at":0,)"
                                 R"("proxy_digest":"","cookies":[]})")),
            expected);
  // A negative number is refused as a bad value, not as a wrong type, since it is still an
  // integer.
  EXPECT_EQ(outcome(read_stored(R"({"version":-1})")), "invalid value: integer `-1`, expected u8");
}

// Both spellings of "no approval" have to read alike, because the writer uses null while a shorter
// record may leave the key out.
TEST(LoginRecordsRead, StoredApprovalNullOrAbsentMeansNone) {
  for (const char* text : {R"({"version":1,"approval":null})", R"({"version":1})"}) {
    auto r = read_stored(text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->version, 1);
    EXPECT_FALSE(r->approval) << text;
  }
  // The approval stands before the version here, so reading must not depend on the version having
  // come first.
  auto r = read_stored(R"({"approval":)" + approval_text("source") + R"(,"version":1})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->approval);
  EXPECT_EQ(r->approval->saved_at, 1767225600);
  EXPECT_EQ(r->approval->source, "v");
  EXPECT_EQ(r->approval->proxy_digest, kDigest);
}

// Payloads and their cookies skip unknown keys, such as "httpOnly". The saving time may be
// negative, and an expiry may be a whole number, a fraction or below zero.
TEST(LoginRecordsRead, TikTokPayloadAndCookies) {
  auto r = read_payload(
      R"({"version":1,"consent":true,"saved_at":-3,"proxy_digest":"d","unknown":[null],)"
      R"("cookies":[{"name":"sessionid","value":"v","domain":".tiktok.example","path":"/",)"
      R"("expires":1767225600,"secure":true,"httpOnly":true},)"
      R"({"name":"n","value":"","domain":"d","path":"/p","expires":-1.5,"secure":false}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->saved_at, -3);
  ASSERT_EQ(r->cookies.size(), 2u);
  // Written without a fraction in the text, yet read into a floating-point field without loss.
  EXPECT_EQ(r->cookies[0].expires, 1767225600.0);
  EXPECT_EQ(r->cookies[1].expires, -1.5);

  EXPECT_EQ(outcome(read_cookie(R"({"name":"n","value":"","domain":"d","path":"/","expires":1})")),
            "missing field `secure`");
  // Text that looks like a number is not converted.
  EXPECT_EQ(outcome(read_cookie(
                R"({"name":"n","value":"","domain":"d","path":"/","expires":"1","secure":true})")),
            "invalid type: string \"1\", expected f64");
  // A faulty cookie fails the whole payload, and the message names only the cookie's first missing
  // field.
  EXPECT_EQ(outcome(read_payload(R"({"version":1,"consent":true,"saved_at":0,"proxy_digest":"",)"
                                 R"("cookies":[{"name":"n"}]})")),
            "missing field `value`");
  EXPECT_EQ(outcome(read_payload(R"({"version":1,"consent":true,"saved_at":0,"proxy_digest":""})")),
            "missing field `cookies`");
}

// Every field of a reply may be absent, but a binding or ticket that is present has to be
// complete.
TEST(WatchRecordsRead, RepliesBindingsAndTickets) {
  auto empty = read_ui_reply("{}");
  ASSERT_TRUE(empty) << empty.error().message;
  // An empty object must give the same record as default construction, with no binding and no
  // ticket.
  EXPECT_EQ(*empty, UiReply{});
  EXPECT_FALSE(empty->ok);
  EXPECT_FALSE(empty->binding);
  EXPECT_FALSE(empty->ticket);

  // The window handle is negative, so it needs a signed type. The start value lies above 2^53,
  // where a double no longer holds every integer, so it has to be read as an integer.
  auto full = read_ui_reply(
      R"({"ok":true,"state":"bound","code":"","message":"已绑定","extra":1,)"
      R"("binding":{"hwnd":-131072,"pid":4242,"started":133000000000000000,"name":"微信"},)"
      R"("ticket":null})");
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_TRUE(full->binding);
  EXPECT_EQ(*full->binding, (Binding{-131072, 4242, 133000000000000000LL, "微信"}));
  EXPECT_FALSE(full->ticket);

  // Leaving "ok" out is fine but null is refused, unlike for the binding and the ticket, where
  // null means none. An empty array passes as the positional form with no values given, since
  // nothing in a reply is required.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"binding":{"hwnd":1,"started":0,"name":""}})", "missing field `pid`"},
      {R"({"binding":{"hwnd":1,"pid":-1,"started":0,"name":""}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"ticket":{"live_hwnd":1,"live_pid":2,"live_started":3}})",
       "missing field `created_window`"},
      {R"({"ok":null})", "invalid type: null, expected a boolean"},
      {R"({"ok":true,"ok":false})", "duplicate field `ok`"},
      {R"([])", "ok"},
      {R"(5)", "invalid type: integer `5`, expected struct UiReply"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_ui_reply(c.text)), c.expected) << c.text;

  auto ticket =
      read_ticket(R"({"live_hwnd":9,"live_pid":8,"live_started":7,"created_window":true})");
  ASSERT_TRUE(ticket) << ticket.error().message;
  EXPECT_EQ(*ticket, (Ticket{9, 8, 7, true}));
}

// Options may be left out and fall back to their defaults; a manifest needs all of its fields.
TEST(HelperRecordsRead, OptionsAndManifest) {
  auto defaults = read_review_options(" {} \n");
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(defaults->performance, "auto");
  EXPECT_TRUE(defaults->prefer_gpu);
  // Setting one option leaves the other at its default, and the unknown key is skipped.
  auto fast = read_review_options(R"({"performance":"fast","other":"x"})");
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, (Options{"fast", true}));

  struct Case {
    std::function<std::string()> read;
    const char* expected;
  };
  // Blank space after the record is accepted, but a second record is not, even if it is valid by
  // itself. "[1]" is taken as a record in array form, so the complaint is about its first value,
  // which should be a string, and not about the array.
  const Case cases[] = {
      {[] { return outcome(read_review_options(R"({"prefer_gpu":1})")); },
       "invalid type: integer `1`, expected a boolean"},
      {[] { return outcome(read_review_options("{} x")); }, "trailing"},
      {[] {
         return outcome(read_parser_manifest(R"({"version":"2","url":"u","sha256":"s"})"
                                             "\r\n\t "));
       },
       "ok"},
      {[] {
         return outcome(read_parser_manifest(R"({"version":"2","url":"u","sha256":"s"})"
                                             R"({"version":"3","url":"u","sha256":"s"})"));
       },
       "trailing"},
      {[] { return outcome(read_parser_manifest(R"({"version":"2","url":"u"})")); },
       "missing field `sha256`"},
      {[] { return outcome(read_parser_manifest("[1]")); },
       "invalid type: integer `1`, expected a string"},
      {[] { return outcome(read_parser_manifest("null")); },
       "invalid type: null, expected struct ParserManifest"},
  };
  for (const auto& c : cases) {
    std::string got = c.read();
    // "trailing" is a marker in the table and not a message to compare with.
    if (std::string(c.expected) == "trailing") {
      EXPECT_NE(got, "ok");  // the parser's own text for trailing characters
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Record writers put keys in field order without spaces, and the text has to satisfy the matching
// reader.
TEST(LoginRecordsWrite, CompactAndReadableBack) {
  Stored none;
  // A missing approval is written as null rather than left out, which the reader takes as none.
  EXPECT_EQ(base::json::to_string(none), R"({"version":1,"approval":null})");

  // The quotes inside the source must be escaped on writing and restored on reading.
  Stored held{1, Approval{1, true, 1767225600, kDigest, "https://shop.example/\"1\""}};
  std::string text = base::json::to_string(held);
  EXPECT_EQ(text, std::string(R"({"version":1,"approval":{"version":1,"consent":true,)"
                              R"("saved_at":1767225600,"proxy_digest":")") +
                      kDigest + R"(","source":"https://shop.example/\"1\""}})");
  auto back = read_stored(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, held);

  // The writer appends to the string it is given and does not clear it, so a caller can build a
  // larger text around the record.
  std::string appended = "x";
  approval_to_json(*held.approval, appended);
  EXPECT_EQ(appended, "x" + base::json::to_string(*held.approval));

  // Refused consent, a negative time and an empty digest are still a readable record: the reader
  // checks the form and leaves their meaning to its callers.
  BigoApproval bigo{1, false, -1, "", "acc"};
  EXPECT_EQ(base::json::to_string(bigo),
            R"({"version":1,"consent":false,"saved_at":-1,"proxy_digest":"","account_id":"acc"})");
  ASSERT_TRUE(read_bigo_approval(base::json::to_string(bigo)));

  // The two expiry values fix how doubles are written: a whole one keeps ".0" and so stays a
  // floating-point number in the text, and 0.5 is written as short as possible.
  Payload p{
      1, true, 5, "d", {{"n", "v", "d", "/", 1767225600.0, true}, {"m", "", "", "", 0.5, false}}};
  std::string payload = base::json::to_string(p);
  EXPECT_EQ(
      payload,
      R"({"version":1,"consent":true,"saved_at":5,"proxy_digest":"d","cookies":[)"
      R"({"name":"n","value":"v","domain":"d","path":"/","expires":1767225600.0,"secure":true},)"
      R"({"name":"m","value":"","domain":"","path":"","expires":0.5,"secure":false}]})");
  auto payload_back = read_payload(payload);
  ASSERT_TRUE(payload_back) << payload_back.error().message;
  EXPECT_EQ(*payload_back, p);

  std::string options;
  review_options_to_json(Options{}, options);
  EXPECT_EQ(options, R"({"performance":"auto","prefer_gpu":true})");
}

// The same binding has two written forms. Turned into a JSON value first, its keys come out
// sorted, with "name" before "pid"; written directly, they follow the fields and "name" is last.
TEST(WatchRecordsWrite, RequestValuesCarryKeysInByteOrder) {
  Binding b{-5, 7, 133000000000000000LL, "微信 \"主页\""};
  EXPECT_EQ(base::json::to_string(binding_to_json(b)),
            R"({"hwnd":-5,"name":"微信 \"主页\"","pid":7,"started":133000000000000000})");
  EXPECT_EQ(base::json::to_string(b),
            R"({"hwnd":-5,"pid":7,"started":133000000000000000,"name":"微信 \"主页\""})");
  // Sorting also moves "created_window" to the front, although it is the last field of the ticket.
  EXPECT_EQ(base::json::to_string(ticket_to_json(Ticket{1, 2, 3, false})),
            R"({"created_window":false,"live_hwnd":1,"live_pid":2,"live_started":3})");

  // What the program sends back, wechat-watch's reply reader takes again.
  Binding again;
  // The value holds its keys in sorted order, so reading it back works only because fields are
  // found by name.
  ASSERT_TRUE(read_into(again, binding_to_json(b)));
  EXPECT_EQ(again, b);
}

}  // namespace
}  // namespace plumacast::model
