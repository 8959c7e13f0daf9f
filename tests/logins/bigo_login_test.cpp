/*
 * Checks the BIGO login against real files in a temporary app folder: which saved records are
 * accepted, which status row shows and which fetch mode results. A typical test saves a record,
 * lets status load it into the process-wide shared state, then changes the proxy, the flags or the
 * generation and compares what status and fetch_session answer. Resetting shared().state stands
 * for a new program run, after which the file is read again. A mode carries the generation it was
 * taken under, which ties a later failure report to that session.
 */
#include "plumacast/logins/bigo_login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "login_support.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/os/sealing_key.hpp"

namespace plumacast::logins {
namespace {

using login_test::TempApp;

const std::string kProxy = "http://127.0.0.1:8899";

class BigoLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record's time limits are checked to the second, so the login code and now() have to read
    // the same fake clock.
    use_clock(clock_);
    shared().state = {};
  }
  void TearDown() override { shared().state = {}; }
  std::int64_t now() const { return login_test::unix_seconds(clock_); }
  // A record that loads as ready. Its account id mixes letters, a digit and the marks _ . - so
  // that their acceptance is covered by each test that uses it.
  Approval record() const { return {1, true, now(), proxy_digest(kProxy), "acc_1.x-y"}; }
  // ASSERT_TRUE returns from this helper alone: after a failed save the test is marked failed but
  // still runs on.
  void save(const Approval& r) { ASSERT_TRUE(save_cache(*cache_path(app_), r)); }
  std::string status_word(std::string_view proxy = kProxy) { return status(app_, proxy)->status; }

  os::FakeClock clock_;
  TempApp app_;
};

TEST_F(BigoLogin, NoRecordIsAnonymous) {
  auto s = status(app_, kProxy);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "logged_out");
  EXPECT_EQ(s->label, "未登录（可选）");
  EXPECT_EQ(s->saved_at, "");
  EXPECT_FALSE(s->window_open);
  auto mode = fetch_session(app_, kProxy);
  ASSERT_TRUE(mode);
  // Without a record the mode has no account id and carries generation 0, the value of a fresh
  // state.
  EXPECT_EQ(*mode, (BigoFetchMode{std::nullopt, 0}));
  EXPECT_TRUE(session_is_current(*mode));
  // Asking for the status and a mode must not create the record file.
  EXPECT_FALSE(std::filesystem::exists(app_.app_data_dir() / "bigo-login.dat"));
}

TEST_F(BigoLogin, RecordRulesAtLoad) {
  struct Case {
    const char* what;
    void (*change)(Approval&);
    const char* status;
    const char* label;
  };
  // Each row changes one field of a good record. The limits are tested on both sides: 300 s ahead
  // of the clock passes and 301 s does not, 128 characters of account id pass and 129 do not.
  // Twenty years of age is still ready, so this record does not expire by age. A digest of 64
  // wrong characters has the right length, so it loads and then fails as a changed proxy, while 63
  // characters are refused at load.
  const Case cases[] = {
      {"as saved", [](Approval&) {}, "ready", "已登录 · 自动启用"},
      {"300 s ahead", [](Approval& r) { r.saved_at += 300; }, "ready", "已登录 · 自动启用"},
      {"301 s ahead", [](Approval& r) { r.saved_at += 301; }, "expired", "需要重新登录"},
      {"years ago", [](Approval& r) { r.saved_at -= 20LL * 365 * 86400; }, "ready",
       "已登录 · 自动启用"},
      {"account ..", [](Approval& r) { r.account_id = ".."; }, "expired", "需要重新登录"},
      {"account .", [](Approval& r) { r.account_id = "."; }, "expired", "需要重新登录"},
      {"empty account", [](Approval& r) { r.account_id = ""; }, "expired", "需要重新登录"},
      {"128 characters", [](Approval& r) { r.account_id = std::string(128, 'a'); }, "ready",
       "已登录 · 自动启用"},
      {"129 characters", [](Approval& r) { r.account_id = std::string(129, 'a'); }, "expired",
       "需要重新登录"},
      {"space", [](Approval& r) { r.account_id = "a b"; }, "expired", "需要重新登录"},
      {"digest of 63", [](Approval& r) { r.proxy_digest.pop_back(); }, "expired", "需要重新登录"},
      {"64 non-hex", [](Approval& r) { r.proxy_digest = std::string(64, 'z'); }, "expired",
       "线路已变化"},
      {"no consent", [](Approval& r) { r.consent = false; }, "expired", "需要重新登录"},
      {"version 2", [](Approval& r) { r.version = 2; }, "expired", "需要重新登录"},
  };
  for (const auto& c : cases) {
    // Without a fresh state the record loaded for the previous row would be judged instead of the
    // file saved below.
    shared().state = {};
    Approval r = record();
    c.change(r);
    save(r);
    auto s = status(app_, kProxy);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->status, c.status) << c.what;
    EXPECT_EQ(s->label, c.label) << c.what;
    // This label marks a record refused at load. The changed-proxy row is also expired, but its
    // record is held, so it takes the other branch and still shows its save time.
    if (std::string_view(c.label) == "需要重新登录") {
      EXPECT_EQ(s->message, kUnreadableText) << c.what;
      EXPECT_EQ(fetch_session(app_, kProxy).error().message,
                "BIGO需要登录：" + std::string(kUnreadableText))
          << c.what;
      EXPECT_EQ(s->saved_at, "") << "a refused record is not held: " << c.what;
      // A refused record is left on disk; status does not delete it.
      EXPECT_TRUE(std::filesystem::exists(*cache_path(app_))) << c.what;
    } else {
      EXPECT_EQ(s->saved_at, logins::saved_at_text(r.saved_at)) << c.what;
    }
  }
}

TEST_F(BigoLogin, DamagedFileIsReadOncePerRun) {
  const auto path = *cache_path(app_);
  // A folder in the file's place makes the read fail without depending on any file content. It
  // stays empty so that the plain remove below can take it away.
  std::filesystem::create_directories(path);
  EXPECT_EQ(status_word(), "expired");
  std::filesystem::remove(path);
  save(record());
  EXPECT_EQ(status_word(), "expired") << "not read again in this run";
  shared().state = {};
  EXPECT_EQ(status_word(), "ready") << "the next run reads it";
}

TEST_F(BigoLogin, ProxyChangePausesAndChangingBackRestores) {
  save(record());
  ASSERT_EQ(status_word(), "ready");
  EXPECT_EQ(fetch_session(app_, kProxy)->account_id, "acc_1.x-y");
  // White space around the address changes nothing.
  EXPECT_EQ(status_word(" " + kProxy + "\n"), "ready");
  auto s = status(app_, "http://127.0.0.1:9999");
  EXPECT_EQ(s->status, "expired");
  EXPECT_EQ(s->label, "线路已变化");
  EXPECT_EQ(fetch_session(app_, "http://127.0.0.1:9999").error().message,
            "BIGO需要登录：网络代理已变化，请重新确认登录会话");
  // An empty proxy setting counts as a change like any other address; it does not match every
  // record.
  EXPECT_EQ(fetch_session(app_, "").error().message,
            "BIGO需要登录：网络代理已变化，请重新确认登录会话");
  // The mismatch is judged anew on each call and leaves the held record alone, so the old address
  // works again without a new login.
  EXPECT_EQ(status_word(), "ready");
}

TEST_F(BigoLogin, SessionFailuresFollowTheGeneration) {
  save(record());
  auto mode = fetch_session(app_, kProxy);
  ASSERT_TRUE(mode && mode->account_id);
  EXPECT_TRUE(session_is_current(*mode));

  // A failure marked under an older generation is ignored.
  shared().state.generation += 1;
  mark_session_failed(*mode, "旧的失败");
  EXPECT_EQ(status_word(), "ready");
  EXPECT_FALSE(session_is_current(*mode));

  // An anonymous mode never fails the session.
  auto current = fetch_session(app_, kProxy);
  // The generation is the current one here, so the missing account id is the sole reason this
  // report is ignored.
  mark_session_failed({std::nullopt, current->generation}, "匿名失败");
  EXPECT_EQ(status_word(), "ready");

  mark_session_failed(*current, "需要登录的直播间");
  auto s = status(app_, kProxy);
  EXPECT_EQ(s->status, "expired");
  EXPECT_EQ(s->message, "需要登录的直播间");
  EXPECT_EQ(fetch_session(app_, kProxy).error().message, "BIGO需要登录：需要登录的直播间");
  // A mode handed out before the failure stops being current, so work that still holds it can
  // notice.
  EXPECT_FALSE(session_is_current(*current));
}

TEST_F(BigoLogin, StatusRowsInOrder) {
  save(record());
  // This first call loads the record into the state. The rows below then set flags on top of it.
  ASSERT_EQ(status_word(), "ready");
  auto& st = shared().state;
  struct Case {
    bool clearing, logging_in, failed;
    const char* last_error;
    const char* status;
    const char* label;
  };
  // The first flag that is set decides: clearing, then logging_in, then failed, then last_error.
  // The first row sets all of them and still reads as clearing. The fourth shows that failed needs
  // no error text to count.
  const Case cases[] = {
      {true, true, true, "x", "clearing", "正在退出"},
      {false, true, true, "x", "pending", "等待完成登录"},
      {false, false, true, "x", "expired", "需要重新登录"},
      {false, false, true, "", "expired", "需要重新登录"},
      {false, false, false, "x", "error", "登录尚未完成"},
  };
  for (const auto& c : cases) {
    st.clearing = c.clearing;
    st.logging_in = c.logging_in;
    st.failed = c.failed;
    st.last_error = c.last_error;
    auto s = status(app_, kProxy);
    EXPECT_EQ(s->status, c.status) << c.label;
    EXPECT_EQ(s->label, c.label);
    EXPECT_FALSE(s->saved_at.empty()) << "saved_at shows in every row with a record";
    // While a login or a clear is running no mode is handed out, not even an anonymous one, and
    // both cases share one text.
    if (c.logging_in || c.clearing) {
      EXPECT_EQ(fetch_session(app_, kProxy).error().message,
                "BIGO状态暂未确认：正在登录或清除会话，请完成后重试");
    }
  }
  st.failed = true;
  st.last_error.clear();
  st.clearing = st.logging_in = false;
  // With failed set and no stored text, the row falls back to this general message.
  EXPECT_EQ(status(app_, kProxy)->message, "BIGO会话需要重新确认，请点击“BIGO登录”");
}

// While no key can seal what the login keeps (a key service that does not
// answer, an unusable key file), the rows of a login under way or in use
// say that it lasts only until the program ends; once a sealing finds the
// key again they do not.
TEST_F(BigoLogin, RowsSayWhenTheSessionCannotBeSealed) {
  save(record());
  ASSERT_EQ(status_word(), "ready");
  const std::string ready = status(app_, kProxy)->message;
  EXPECT_EQ(ready.find(kUnsealedSessionText), std::string::npos);

  const auto key = os::sealing_key_file(app_.app_data_dir());
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);  // a key file anyone could read is never used
  const auto jar = app_.app_data_dir() / "web" / kCookies.file_name;
  // This failed sealing is what raises the flag read by sealing_unavailable; the chmod alone has
  // told the program nothing yet.
  EXPECT_FALSE(save_cookie_jar(jar, "cookies"));
  EXPECT_TRUE(sealing_unavailable());
  // The ready message has no closing mark, so a full stop joins the two. The pending message below
  // ends with its own and gets the hint directly.
  EXPECT_EQ(status(app_, kProxy)->message, ready + "。" + std::string(kUnsealedSessionText));
  auto& st = shared().state;
  st.logging_in = true;
  EXPECT_EQ(status(app_, kProxy)->message,
            "请在官方窗口完成登录，软件会自动保存并启用。" + std::string(kUnsealedSessionText));
  st.logging_in = false;
  // A failed session is neither under way nor in use, so its row omits the hint although sealing
  // is still unavailable.
  st.failed = true;
  EXPECT_EQ(status(app_, kProxy)->message, "BIGO会话需要重新确认，请点击“BIGO登录”");
  st.failed = false;

  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  // The flag falls with the next successful sealing, so this save has to come before the checks
  // below.
  EXPECT_TRUE(save_cookie_jar(jar, "cookies"));
  EXPECT_FALSE(sealing_unavailable());
  EXPECT_EQ(status(app_, kProxy)->message, ready);
}

}  // namespace
}  // namespace plumacast::logins
