// The player session and its binding: which selection wins, what a failed
// selection leaves, and when the binding goes.

#include <fstream>

#include "plumacast/base/ids.hpp"
#include "plumacast/review/player.hpp"
#include "review_fixture.hpp"

namespace plumacast::review_test {
namespace {

// Checks how UUID text is recognised, how a player selection takes over the session and its
// binding, how both are cleared, and how a request's job, session and token are compared with the
// binding. Most tests run select_review_media as a whole, while one calls open_player_session and
// bind_media apart to interleave two selections. Results are read back from core().review, where
// the session and the binding sit under separate mutexes.
TEST(PlayerUuidText, StandardFormsOnly) {
  // Braces and the urn:uuid: prefix count only around the hyphenated form, and the prefix only in
  // lower case, though hex digits may be in either case. The row that ends in a hyphen is 36
  // characters long like a standard form, so a check of length alone would accept it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bd9cb-469f-a165-70867728950e-", false},
      {"0g8fad5b-d9cb-469f-a165-70867728950e", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"{0f8fad5bd9cb469fa16570867728950e}", false},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", false},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"%2e%2e", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(review::is_uuid_text(text), ok) << text;
}

class PlayerTest : public ReviewTest {
 protected:
  // The file must exist, because a selection also looks at the disk and not just at the tables.
  // The id returned is the job's, which is what a selection takes, not the recording's.
  std::string add_job(const std::string& name, const std::string& status = "completed") {
    const auto path = videos() / name;
    std::ofstream(path) << "media";
    const std::string rec = base::ids::new_uuid_v4();
    const std::string job = base::ids::new_uuid_v4();
    add_recording(rec, path.string());
    add_completed_job(job, rec, path.string(), 0, "");
    if (status != "completed") sql("UPDATE review_jobs SET status='" + status + "';");
    return job;
  }
  std::string session() {
    std::lock_guard lock(core().review.session_mutex);
    return core().review.player_session;
  }
  // Returns a copy, so a test can keep an earlier binding and compare its token with a later one
  // after the lock is gone.
  std::optional<core::PlayerBinding> binding() {
    std::lock_guard lock(core().review.binding_mutex);
    return core().review.binding;
  }
  // An empty string means the selection succeeded, so comparing with an expected message also
  // fails when no error came.
  std::string select_error(const std::string& job, const std::string& s) {
    auto r = review::select_review_media(core_ptr(), job, s);
    return r ? "" : r.error().message;
  }
};

// A well-formed session id takes over before the target is judged. A refused target therefore
// leaves the new session in place with no binding, and the former recording is no longer bound.
TEST_F(PlayerTest, AFailedSelectionLeavesTheNewSessionUnbound) {
  const std::string job = add_job("a.mp4");
  const std::string first = base::ids::new_uuid_v4();
  ASSERT_TRUE(review::select_review_media(core_ptr(), job, first));
  ASSERT_TRUE(binding());
  const auto bound = *binding();
  EXPECT_EQ(bound.job_id, job);
  EXPECT_EQ(bound.session, first);
  EXPECT_EQ(bound.token.size(), 32u);
  EXPECT_EQ(bound.token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Not a UUID: nothing changes.
  EXPECT_EQ(select_error(job, "not-a-session"), "播放器会话无效");
  EXPECT_EQ(session(), first);
  ASSERT_TRUE(binding());
  EXPECT_EQ(binding()->token, bound.token);

  // Each job is added while its file is still ordinary, and the path is changed afterwards, so the
  // tables keep pointing at something gone, a folder or a link.
  const std::string deleted = add_job("gone.mp4");
  std::filesystem::remove(videos() / "gone.mp4");
  const std::string folder = add_job("folder.mp4");
  std::filesystem::remove(videos() / "folder.mp4");
  std::filesystem::create_directory(videos() / "folder.mp4");
  const std::string linked = add_job("link.mp4");
  std::filesystem::remove(videos() / "link.mp4");
  // The link leads to a.mp4, which was selected without trouble above, so the refusal comes from
  // the link itself and not from its target.
  std::filesystem::create_symlink(videos() / "a.mp4", videos() / "link.mp4");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {base::ids::new_uuid_v4(), "逐字稿不存在"},
      {deleted, "录制文件不存在或不可读"},
      {folder, "请选择录制文件"},
      {linked, "请选择录制文件"},
  };
  // A fresh session id in each round shows that this very call replaced the session. The first
  // round also shows a live binding being dropped, since a.mp4 is still bound when it starts.
  for (const auto& [target, message] : cases) {
    const std::string s = base::ids::new_uuid_v4();
    EXPECT_EQ(select_error(target, s), message);
    EXPECT_EQ(session(), s);
    EXPECT_FALSE(binding());
  }
  // This job was bound at the start of the test and its file is untouched, so the status alone
  // causes the refusal.
  sql("UPDATE review_jobs SET status='running' WHERE id='" + job + "';");
  const std::string s = base::ids::new_uuid_v4();
  EXPECT_EQ(select_error(job, s), "请先完成逐字稿");
  EXPECT_FALSE(binding());
}

TEST_F(PlayerTest, TheLaterOfTwoSelectionsWins) {
  const std::string one = add_job("one.mp4");
  const std::string two = add_job("two.mp4");
  const std::string a = base::ids::new_uuid_v4();
  const std::string b = base::ids::new_uuid_v4();
  // Opening b after a makes b the current session. The bind for a then arrives late, as it would
  // from a slower selection, and must not take the player back.
  ASSERT_TRUE(review::open_player_session(core().review, a));
  ASSERT_TRUE(review::open_player_session(core().review, b));
  auto late = review::bind_media(core(), one, a);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "播放器选择已变化，请重新选择逐字稿");
  EXPECT_FALSE(binding());
  auto current = review::bind_media(core(), two, b);
  ASSERT_TRUE(current);
  EXPECT_EQ(binding()->job_id, two);
  // The earlier one again, after the later one bound: still refused, the
  // binding stays.
  EXPECT_FALSE(review::bind_media(core(), one, a));
  EXPECT_EQ(binding()->job_id, two);
  EXPECT_EQ(binding()->token, *current);

  // Two selections each make a new token.
  ASSERT_TRUE(review::select_review_media(core_ptr(), two, b));
  // Job and session are the same as before, so the new token cannot come from changed input.
  EXPECT_NE(binding()->token, *current);
}

TEST_F(PlayerTest, ClearingNeedsTheCurrentSessionOrNone) {
  const std::string job = add_job("a.mp4");
  const std::string old = base::ids::new_uuid_v4();
  const std::string now = base::ids::new_uuid_v4();
  ASSERT_TRUE(review::select_review_media(core_ptr(), job, old));
  ASSERT_TRUE(review::select_review_media(core_ptr(), job, now));
  // A late clear from a replaced player names the old session and must leave the newer one alone.
  // Passing std::nullopt below clears whatever session is current.
  core::clear_media_session(core().review, old);
  EXPECT_EQ(session(), now);
  EXPECT_TRUE(binding());
  core::clear_media_session(core().review, std::nullopt);
  EXPECT_EQ(session(), "");
  EXPECT_FALSE(binding());

  ASSERT_TRUE(review::select_review_media(core_ptr(), job, now));
  core::clear_media_session(core().review, now);
  EXPECT_FALSE(binding());

  // The exit drain clears it too.
  ASSERT_TRUE(review::select_review_media(core_ptr(), job, now));
  core::shutdown_queue(core().review);
  EXPECT_EQ(session(), "");
  EXPECT_FALSE(binding());
}

TEST(PlayerBindingMatch, TextsByteForByteAndTheWholeToken) {
  const core::PlayerBinding b{"job", "SESSION", "0123456789abcdef0123456789abcdef", {}, {}};
  EXPECT_TRUE(review::binding_matches("job", "SESSION", b.token, b));
  EXPECT_FALSE(review::binding_matches("JOB", "SESSION", b.token, b));
  EXPECT_FALSE(review::binding_matches("job", "session", b.token, b));
  EXPECT_FALSE(review::binding_matches("job", "SESSION", b.token.substr(0, 31), b));
  EXPECT_FALSE(review::binding_matches("job", "SESSION", b.token + "0", b));
  EXPECT_FALSE(review::binding_matches("job", "SESSION", "", b));
  // An empty token never matches, even when the binding's own token is empty and the two are equal
  // byte for byte.
  const core::PlayerBinding empty{"job", "SESSION", "", {}, {}};
  EXPECT_FALSE(review::binding_matches("job", "SESSION", "", empty));
}

}  // namespace
}  // namespace plumacast::review_test
