// The Kuaishou verification rules over the state value: fetch modes, the
// status rows, the lease and freshness tests, and the state changes of the
// window's and the clear's life.

#include "plumacast/logins/kuaishou/state.hpp"

#include <gtest/gtest.h>

namespace plumacast::logins::kuaishou {
namespace {

using Kind = FetchMode::Kind;

// This is 2027-01-15 08:00:00 UTC, the time spelled out in the saved_at check further down.
constexpr std::int64_t kStateNow = 1'800'000'000;
const std::string kDigest(64, 'a');
const std::string kStateSource = "https://live.kuaishou.com/u/abc";

model::KuaishouApproval approval(std::int64_t saved_at, std::string digest = kDigest) {
  return {1, true, saved_at, std::move(digest), kStateSource};
}

// A state with a loaded record and no marks set. It is usable when saved_at is within the limits
// and the digest asked for is kDigest. The session generation is 1 because 0 is the answer for no
// usable session.
KuaishouVerificationState with_record(std::int64_t saved_at) {
  KuaishouVerificationState s;
  s.loaded = true;
  s.record = approval(saved_at);
  s.source_address = kStateSource;
  s.session_generation = 1;
  return s;
}

// size() counts UTF-8 bytes, not characters, and a Chinese character here takes three. Any edit to
// these texts, even of one punctuation mark, can change the numbers.
TEST(KuaishouState, TextsHaveTheirByteLengths) {
  EXPECT_EQ(kExpiredPausedText.size(), 129u);
  EXPECT_EQ(kVerifyingPausedText.size(), 90u);
  EXPECT_EQ(kNeedsVerificationPausedText.size(), 101u);
}

TEST(KuaishouState, RecordAgeAndProxyBoundaries) {
  struct Case {
    std::int64_t saved_at;
    std::string digest;
    bool usable;
  };
  // The age limit is 604800 s, which is 7 days of 86400 s, and a record exactly that old still
  // counts. A time up to 300 s ahead of the clock is accepted as well. The two extreme values
  // guard the arithmetic: now minus INT64_MIN does not fit in 64 bits, and signed overflow is
  // undefined in C++.
  const Case cases[] = {
      {kStateNow - 604800, kDigest, true},
      {kStateNow - 604801, kDigest, false},
      {kStateNow + 300, kDigest, true},
      {kStateNow + 301, kDigest, false},
      {kStateNow, std::string(64, 'b'), false},
      // Values at the ends of the range never wrap around.
      {INT64_MIN, kDigest, false},
      {INT64_MAX, kDigest, false},
  };
  for (const auto& c : cases) {
    auto s = with_record(c.saved_at);
    EXPECT_EQ(record_is_valid(s, c.digest, kStateNow), c.usable) << c.saved_at;
    const auto mode = fetch_mode_of(s, c.digest, kStateNow);
    const auto status = status_of(s, false, c.digest, kStateNow);
    if (c.usable) {
      EXPECT_EQ(mode.kind, Kind::session);
      EXPECT_EQ(status.status, "ready");
      EXPECT_EQ(session_generation_of(s, c.digest, kStateNow), 1u);
    } else {
      EXPECT_EQ(mode.kind, Kind::paused);
      // Fetching gives one text for a record that is too old, too far ahead or saved under another
      // proxy.
      EXPECT_EQ(mode.paused_text, kExpiredPausedText);
      EXPECT_EQ(status.status, "expired");
      EXPECT_EQ(session_generation_of(s, c.digest, kStateNow), 0u);
    }
  }
}

TEST(KuaishouState, FirstMatchingRowDecides) {
  struct Case {
    const char* what;
    std::function<void(KuaishouVerificationState&)> set;
    bool window_open;
    Kind kind;
    std::string_view paused_text;
    std::string status;
    std::string label;
  };
  // Each row starts from a usable record and sets just what it names. The window flag goes to
  // status_of alone, so a closed window turns checking into idle while fetching stays paused for
  // as long as verifying is set. Without a record there is no session to pause, and fetching stays
  // anonymous even with the window open.
  const std::vector<Case> cases = {
      {"nothing stored", [](auto& s) { s.record.reset(); }, false, Kind::anonymous, "", "idle",
       "未启用（可选）"},
      {"clearing beats everything",
       [](auto& s) {
         s.clearing = true;
         s.verifying = true;
         s.last_error = "x";
       },
       false, Kind::paused, kClearingPausedText, "clearing", "正在清除快手会话"},
      {"window open without a record",
       [](auto& s) {
         s.record.reset();
         s.verifying = true;
       },
       true, Kind::anonymous, "", "checking", "等待本人完成验证"},
      {"window open over a record", [](auto& s) { s.verifying = true; }, true, Kind::paused,
       kVerifyingPausedText, "checking", "等待本人完成验证"},
      {"window gone while verifying", [](auto& s) { s.verifying = true; }, false, Kind::paused,
       kVerifyingPausedText, "idle", "官方窗口已关闭，尚未启用"},
      {"asked again", [](auto& s) { s.needs_verification = true; }, false, Kind::paused,
       kNeedsVerificationPausedText, "needs_verification", "需要手动验证"},
      {"load failure", [](auto& s) { s.last_error = std::string(kLoadFailedText); }, false,
       Kind::paused, kExpiredPausedText, "error", "需要重新确认"},
  };
  for (const auto& c : cases) {
    auto s = with_record(kStateNow);
    c.set(s);
    const auto mode = fetch_mode_of(s, kDigest, kStateNow);
    EXPECT_EQ(mode.kind, c.kind) << c.what;
    EXPECT_EQ(mode.paused_text, c.paused_text) << c.what;
    const auto status = status_of(s, c.window_open, kDigest, kStateNow);
    EXPECT_EQ(status.status, c.status) << c.what;
    EXPECT_EQ(status.label, c.label) << c.what;
    EXPECT_EQ(status.window_open, c.window_open) << c.what;
    // The time depends on the record alone, so it shows in the paused and error rows too.
    EXPECT_EQ(status.saved_at, s.record ? "2027-01-15T08:00:00+00:00" : "") << c.what;
    // No row here lends the session: one of them has no record at all, another is being cleared,
    // and the rest are paused or lack a record as well.
    EXPECT_FALSE(lease_allowed(s, kDigest, kStateNow)) << c.what;
  }
  auto error = with_record(kStateNow);
  error.last_error = std::string(kLoadFailedText);
  EXPECT_EQ(status_of(error, false, kDigest, kStateNow).message, kLoadFailedText);
}

// Each refused record differs from the good one in a single field, so the refusal can be put down
// to that field: a profile link in place of a live room address, missing consent, or version 2.
TEST(KuaishouState, RecordsAreAcceptedOnlyInCanonicalForm) {
  EXPECT_TRUE(record_is_acceptable(approval(kStateNow)));
  auto profile = approval(kStateNow);
  profile.source = "https://www.kuaishou.com/profile/abc";
  EXPECT_FALSE(record_is_acceptable(profile));
  auto no_consent = approval(kStateNow);
  no_consent.consent = false;
  EXPECT_FALSE(record_is_acceptable(no_consent));
  auto version = approval(kStateNow);
  version.version = 2;
  EXPECT_FALSE(record_is_acceptable(version));
}

TEST(KuaishouState, GenerationsCancelOlderWork) {
  auto s = with_record(kStateNow);
  // A lease remembers this number, and later calls compare it with the state's generation.
  const std::uint64_t leased = s.generation;
  EXPECT_TRUE(lease_allowed(s, kDigest, kStateNow));
  EXPECT_TRUE(session_is_fresh_of(s, leased, kStateNow));
  // A matching generation is not enough: the record also has to be within its 7 days when asked.
  EXPECT_FALSE(session_is_fresh_of(s, leased, kStateNow + 604801));

  // A window opened since: the old lease is stale and cannot mark anything.
  window_opened(s, "https://live.kuaishou.com/u/other");
  EXPECT_EQ(s.generation, leased + 1);
  EXPECT_TRUE(s.verifying);
  EXPECT_EQ(s.source_address, "https://live.kuaishou.com/u/other");
  EXPECT_FALSE(session_is_fresh_of(s, leased, kStateNow));
  // The stale number makes this a no-op; otherwise an old probe could mark a confirmation that
  // began after it.
  mark_needs_verification(s, leased);
  EXPECT_FALSE(s.needs_verification);

  // The user closes the window while an old record exists.
  confirmation_ended(s, s.generation - 1, false);  // stale: ignored
  EXPECT_TRUE(s.verifying);
  // The last argument says whether the window is still there. With false and an old record
  // present, the session is marked as needing verification instead of returning to use.
  confirmation_ended(s, s.generation, false);
  EXPECT_FALSE(s.verifying);
  EXPECT_TRUE(s.needs_verification);
  EXPECT_EQ(status_of(s, false, kDigest, kStateNow).status, "needs_verification");
  EXPECT_EQ(fetch_mode_of(s, kDigest, kStateNow).paused_text, kNeedsVerificationPausedText);

  // A time-out with the window still there also says so.
  window_opened(s, kStateSource);
  confirmation_ended(s, s.generation, true);
  EXPECT_EQ(s.last_error, "自动确认登录已超时，请重新点击“快手登录”");

  // A save clears the marks and raises both counters.
  window_opened(s, kStateSource);
  // A copy of the whole state, so that both counters can be compared after the save changes s in
  // place.
  const auto before = s;
  // The new record lies 1 s ahead of kStateNow, well inside the 300 s allowed, so the session is
  // usable at once.
  record_saved(s, approval(kStateNow + 1));
  EXPECT_EQ(s.generation, before.generation + 1);
  EXPECT_EQ(s.session_generation, before.session_generation + 1);
  EXPECT_FALSE(s.verifying || s.needs_verification);
  EXPECT_TRUE(s.last_error.empty());
  EXPECT_EQ(fetch_mode_of(s, kDigest, kStateNow).kind, Kind::session);
  // With the current generation the same call that was ignored earlier now takes effect.
  mark_needs_verification(s, s.generation);
  EXPECT_TRUE(s.needs_verification);

  // A clear drops the record; a confirmation ending during it changes nothing.
  clear_started(s);
  EXPECT_FALSE(s.record);
  EXPECT_TRUE(s.clearing);
  // The generation is current and the window is reported open, which would store the time-out
  // text; the clear in progress prevents it.
  confirmation_ended(s, s.generation, true);
  EXPECT_TRUE(s.last_error.empty());
  // A failure to open that belongs to an older generation must not leave its text in the state.
  opening_failed(s, s.generation - 1, "old");
  EXPECT_TRUE(s.last_error.empty());
}

}  // namespace
}  // namespace plumacast::logins::kuaishou
