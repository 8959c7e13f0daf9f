// The Taobao login state over real sealed files and a fake clock: loading
// taobao-login.dat, the approval's lifetime and proxy binding, fetch modes
// and their currency, the invalidation after a refused session, the status
// rows, the per-room fetch statuses and the clear's refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../../logins/listener_fixture.hpp"
#include "../../logins/login_support.hpp"
#include "plumacast/login_windows/taobao/clear.hpp"
#include "plumacast/login_windows/taobao/login.hpp"
#include "plumacast/login_windows/taobao/window.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/sites/taobao/taobao.hpp"

namespace plumacast::login_windows::taobao {
namespace {

using Kind = TaobaoFetchMode::Kind;

// Every age and date in these tests is counted from this second. It is 2027-01-15T08:00:00 UTC,
// the text the good record's saved_at must show.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kProxy = "http://127.0.0.1:3128";
const std::string kSource = "https://tbzb.taobao.com/live?liveId=12345";

// The least handle the login code can run on: it only names the test's folder, so the record and
// its key land there and nowhere else. It opens no windows, which the last clear test relies on.
struct App : core::AppHandle {
  explicit App(std::filesystem::path d) : dir(std::move(d)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir; }
  std::filesystem::path dir;
};

// With the defaults this approval is valid at kNow for kProxy. The proxy goes in only as a digest,
// so a test of the binding changes the proxy it asks with, not the record.
model::Approval approval(std::int64_t saved_at = kNow, const std::string& proxy = kProxy,
                         const std::string& source = kSource) {
  return model::Approval{1, true, saved_at, logins::proxy_digest(proxy), source};
}

// The login state, the fetch statuses and the clock belong to the process and not to the fixture,
// so both SetUp and TearDown reset them. Without that, one test's approval or generation would
// show up in the next.
class TaobaoLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The login code and the core each hold a clock of their own. Both get the same fake one, so
    // ages come out exact to the second.
    use_clock(clock_);
    fx_.core().use_clock(clock_);
    clock_.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    shared().state = {};
    sites::taobao::clear_fetch_statuses();
    fx_.set_proxy(kProxy);
    // The sealing key lies beside the records: resolving the path sets it.
    auto path = record_path(*fx_.core().app);
    ASSERT_TRUE(path);
    file_ = *path;
  }
  void TearDown() override {
    shared().state = {};
    sites::taobao::clear_fetch_statuses();
    // The row test installs a writer that holds a reference to a local vector. Dropping the writer
    // here keeps a later log call from touching a vector that is gone.
    sites::taobao::set_fetch_event_writer({});
    // clock_ is a member and dies with the fixture, while the clock chosen here outlives it, so
    // the real one must be put back.
    use_clock(os::real_clock());
  }
  // The state as a fresh run finds it.
  void reload() {
    // Starting from a blank state also takes the counters back, so each reload ends at generation
    // 1 again, however often a test calls it. Save the file first, then call this.
    shared().state = {};
    ASSERT_TRUE(ensure_loaded(*fx_.core().app));
  }
  // An error fails the test but still gives back an empty row, so the checks that follow run on
  // instead of reading a value that is not there.
  model::SessionStatus status_now(const std::string& proxy = kProxy) {
    auto s = status(*fx_.core().app, proxy);
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(model::SessionStatus{});
  }
  TaobaoFetchMode mode_now(const std::string& proxy = kProxy) {
    auto m = fetch_mode(*fx_.core().app, proxy);
    EXPECT_TRUE(m) << m.error().message;
    return m.value_or(TaobaoFetchMode{});
  }

  // The order of these members matters: fx_ is built from dir_.path(), so dir_ has to come first.
  // It is then also destroyed after the core that uses its folder.
  test_support::TempDir dir_{"plumacast-tb-login"};
  test_support::ListenerCore fx_{std::make_shared<App>(dir_.path())};
  os::FakeClock clock_;
  std::filesystem::path file_;
};

TEST_F(TaobaoLogin, NoRecordOrAClearedOneIsIdleAndAnonymous) {
  reload();
  // Loading moves the generation from its blank start to 1 even when there is no file to read.
  EXPECT_EQ(shared().state.generation, 1u);
  EXPECT_EQ(status_now().status, "idle");
  EXPECT_EQ(mode_now().kind, Kind::anonymous);

  // This saves a well-formed record without an approval, the form a clear leaves behind. It must
  // read like no file at all, not like a damaged one, or anonymous fetching would be paused.
  ASSERT_TRUE(save_record(file_, std::nullopt));
  reload();
  EXPECT_EQ(shared().state.generation, 1u);
  EXPECT_FALSE(shared().state.record_unreadable);
  EXPECT_EQ(status_now().status, "idle");
  EXPECT_EQ(status_now().label, "未启用（可选）");
  EXPECT_EQ(mode_now().kind, Kind::anonymous);
}

TEST_F(TaobaoLogin, AGoodRecordIsReadyWithItsSourceAndTime) {
  ASSERT_TRUE(save_record(file_, approval()));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  reload();
  const auto s = status_now();
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.label, "已启用淘宝网页会话");
  EXPECT_EQ(s.source, kSource);
  EXPECT_EQ(s.saved_at, "2027-01-15T08:00:00+00:00");
  EXPECT_FALSE(s.window_open);
  const auto m = mode_now();
  EXPECT_EQ(m.kind, Kind::session);
  // A session fetch carries the generation it started under, so that fetch_mode_unchanged can
  // later tell whether the login changed while it ran.
  EXPECT_EQ(m.generation, 1u);
}

// Every kind of unusable file gives the one load text, pauses the fetches,
// and stays on disk as it was.
TEST_F(TaobaoLogin, UnusableRecordsPauseWithTheOneLoadText) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"0 bytes", [](const auto& f) { std::ofstream(f).close(); }},
      {"a directory", [](const auto& f) { std::filesystem::create_directory(f); }},
      {"a link to a good record",
       [this](const auto& f) {
         // The target is a record that would load under its own name, so the link alone must be
         // the reason for the refusal.
         const auto good = dir_.path() / "elsewhere.dat";
         ASSERT_TRUE(save_record(good, approval()));
         std::filesystem::create_symlink(good, f);
       }},
      {"another key's record",
       [](const auto& f) {
         // These 81 bytes are written raw and not through save_record, so they were never sealed
         // with this run's key.
         std::ofstream out(f, std::ios::binary);
         out << std::string(1, '\x01') << std::string(80, 'k');
       }},
      {"9000 bytes", [](const auto& f) { std::ofstream(f) << std::string(9000, 'x'); }},
      {"a source that is not canonical",
       [](const auto& f) {
         // The record is sealed correctly, and only the extra parameter makes its source differ
         // from the canonical form. Opening the seal is therefore not enough: the content is
         // checked as well.
         ASSERT_TRUE(save_record(f, approval(kNow, kProxy, kSource + "&spm=a")));
       }},
      {"an approval without consent",
       [](const auto& f) {
         auto a = approval();
         a.consent = false;
         ASSERT_TRUE(save_record(f, a));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case may have left a file, a folder or a link. remove_all handles all three,
    // and on a link it removes the link and not its target, leaving the name free for the next
    // case.
    std::filesystem::remove_all(file_);
    c.make(file_);
    reload();
    const auto s = status_now();
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.message, kUnreadableText);
    const auto m = mode_now();
    EXPECT_EQ(m.kind, Kind::paused);
    EXPECT_EQ(m.paused_text, kErrorPausedText);
    // symlink_status looks at the link itself. A plain exists would follow it and would answer for
    // the target instead.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file_)));
  }
}

// The approval's lifetime, its clock slack and its proxy binding.
TEST_F(TaobaoLogin, ApprovalBoundariesAndProxyBinding) {
  struct Case {
    std::int64_t saved_at;
    // The proxy setting at the time of asking. The record itself is saved for kProxy in every
    // case.
    std::string proxy_now;
    bool valid;
  };
  // A saved time may lie up to 300 s ahead of the clock, and 604800 s, which is seven days, is the
  // last valid age; one second more fails on either side. The two extreme values guard the
  // arithmetic: kNow minus the smallest int64, or the largest plus a lifetime, does not fit in 64
  // bits and could wrap into the valid range.
  const std::vector<Case> cases = {
      {kNow + 300, kProxy, true},
      {kNow + 301, kProxy, false},
      {kNow - 604800, kProxy, true},
      {kNow - 604801, kProxy, false},
      {kNow, "  " + kProxy + "\t\n", true},
      {kNow, "http://127.0.0.1:3129", false},
      {kNow, "", false},
      {std::numeric_limits<std::int64_t>::min(), kProxy, false},
      {std::numeric_limits<std::int64_t>::max(), kProxy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.saved_at) + " " + c.proxy_now);
    ASSERT_TRUE(save_record(file_, approval(c.saved_at)));
    reload();
    const auto s = status_now(c.proxy_now);
    EXPECT_EQ(s.status, c.valid ? "ready" : "expired");
    const auto m = mode_now(c.proxy_now);
    EXPECT_EQ(m.kind, c.valid ? Kind::session : Kind::paused);
    // Age and a changed proxy end in the same text. The fetch is paused and does not fall back to
    // anonymous, since the user did enable a session.
    if (!c.valid) {
      EXPECT_EQ(m.paused_text, kExpiredPausedText);
      EXPECT_EQ(s.label, "会话需要重新确认");
    }
  }
}

// The eight rules in order: the first that matches wins.
TEST_F(TaobaoLogin, FetchModeRulesInOrder) {
  struct Case {
    const char* what;
    std::function<void(TaobaoLoginState&)> set;
    Kind kind;
    std::string_view text;
  };
  // fetch_mode_of works on a state passed in, so no file or shared state is needed. Several cases
  // also set a flag of a later rule, which shows which one wins and not merely that each rule
  // works alone.
  const std::vector<Case> cases = {
      {"clearing beats everything",
       [](auto& s) {
         // The error and the running login would each pause with a text of their own; the clearing
         // text must hide both.
         s.clearing = true;
         s.last_error = "x";
         s.logging_in = true;
       },
       Kind::paused, kClearingPausedText},
      {"no approval", [](auto&) {}, Kind::anonymous, ""},
      {"unreadable record",
       [](auto& s) {
         // The unreadable flag pauses only together with its error. The next case leaves the error
         // out, and with no approval present the result is anonymous.
         s.record_unreadable = true;
         s.last_error = std::string(kUnreadableText);
       },
       Kind::paused, kErrorPausedText},
      {"unreadable record whose error was cleared", [](auto& s) { s.record_unreadable = true; },
       Kind::anonymous, ""},
      {"error with an approval",
       [](auto& s) {
         s.approval = approval();
         s.last_error = "保存失败";
       },
       Kind::paused, kErrorPausedText},
      {"logging in",
       [](auto& s) {
         // needs_verification is set too, so this fails if the verification rule is ever moved
         // ahead of the login rule.
         s.approval = approval();
         s.logging_in = true;
         s.needs_verification = true;
       },
       Kind::paused, kLoggingInPausedText},
      {"needs verification",
       [](auto& s) {
         s.approval = approval();
         s.needs_verification = true;
       },
       Kind::paused, kVerificationPausedText},
      {"valid", [](auto& s) { s.approval = approval(); }, Kind::session, ""},
      {"expired", [](auto& s) { s.approval = approval(kNow - 700000); }, Kind::paused,
       kExpiredPausedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TaobaoLoginState s;
    s.generation = 3;
    c.set(s);
    // In the expired case the approval is 700000 s old at kNow, past the 604800 s limit, while its
    // proxy still matches.
    const auto m = fetch_mode_of(s, kProxy, kNow);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.paused_text, c.text);
    if (c.kind == Kind::session) {
      EXPECT_EQ(m.generation, 3u);
    }
  }
}

// A session fetch that meets the login wall invalidates the session itself and so moves the
// generation on. Its own result must not be thrown away for that, so a caller may accept exactly
// this one step by passing true.
TEST_F(TaobaoLogin, ASessionFetchThatMetTheWallCountsAsUnchangedOnlyWhenAccepted) {
  ASSERT_TRUE(save_record(file_, approval()));
  reload();
  // Set by hand so that the numbers differ from the 1 a load gives: the fetch starts at 4 and the
  // invalidation makes it 5.
  shared().state.generation = 4;
  const TaobaoFetchMode started{Kind::session, 4, ""};
  const auto attempt = current_attempt();
  invalidate_session(attempt);
  EXPECT_EQ(shared().state.generation, 5u);
  EXPECT_EQ(shared().state.attempt, attempt + 1);
  EXPECT_TRUE(shared().state.needs_verification);
  auto app = fx_.core().app;
  EXPECT_EQ(fetch_mode_unchanged(*app, kProxy, started, true), true);
  EXPECT_EQ(fetch_mode_unchanged(*app, kProxy, started, false), false);
  EXPECT_EQ(status_now().status, "needs_verification");

  // Not after a second change, nor for an anonymous or paused start.
  shared().state.generation = 6;
  EXPECT_EQ(fetch_mode_unchanged(*app, kProxy, started, true), false);
  EXPECT_EQ(fetch_mode_unchanged(*app, kProxy, TaobaoFetchMode{}, true), false);
  EXPECT_EQ(fetch_mode_unchanged(*app, kProxy, TaobaoFetchMode{Kind::paused, 0, "x"}, true), false);

  // A stale attempt leaves the state alone.
  const auto before = shared().state.generation;
  // The first call already moved the attempt on, so the same number is stale now. Two fetches of
  // one attempt that both meet the wall therefore count once.
  invalidate_session(attempt);
  EXPECT_EQ(shared().state.generation, before);
}

TEST_F(TaobaoLogin, PendingLabelsFollowThePhaseAndTheWindow) {
  struct Case {
    const char* phase;
    bool window;
    const char* label;
  };
  // The last two rows share a phase and differ only in the window. Once the window is closed its
  // label wins over whatever phase was last recorded.
  const std::vector<Case> cases = {
      {"login", true, "等待完成登录"},           {"signed_out", true, "等待完成登录"},
      {"error", true, "正在自动重试登录确认"},   {"retrying", true, "正在自动重试登录确认"},
      {"loading", true, "正在等待官方页面就绪"}, {"checking", true, "正在自动确认登录"},
      {"confirmed", true, "正在自动确认登录"},   {"redirecting", true, "正在等待官方登录完成"},
      {"verification", true, "请完成安全验证"},  {"verification", false, "窗口已关闭，尚未启用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + (c.window ? " open" : " closed"));
    TaobaoLoginState s;
    s.logging_in = true;
    s.phase = c.phase;
    const auto row = status_of(s, c.window, kProxy, kNow);
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.label, c.label);
    EXPECT_EQ(row.window_open, c.window);
  }
}

TEST_F(TaobaoLogin, AConfirmationThatEndsWithoutCommitMarksAnOlderApproval) {
  TaobaoLoginState s;
  s.attempt = 7;
  s.logging_in = true;
  // The last argument says whether the task ran out of time. Here it merely ended, and with no
  // approval to doubt the row goes back to idle.
  confirmation_ended(s, 7, false);
  EXPECT_EQ(status_of(s, false, kProxy, kNow).status, "idle");

  s.logging_in = true;
  // An older approval is present this time. The ended confirmation leaves it in doubt, so the row
  // asks for verification, but no error is recorded.
  s.approval = approval();
  confirmation_ended(s, 7, false);
  EXPECT_EQ(status_of(s, false, kProxy, kNow).status, "needs_verification");
  EXPECT_TRUE(s.last_error.empty());

  s.logging_in = true;
  // The approval and the verification mark from the step before are still set, so this also shows
  // that the timeout error outranks them in the status.
  confirmation_ended(s, 7, true);
  const auto row = status_of(s, true, kProxy, kNow);
  EXPECT_EQ(row.status, "error");
  EXPECT_EQ(row.message, kTimedOutText);

  // An older task writes nothing.
  TaobaoLoginState newer;
  newer.attempt = 8;
  newer.logging_in = true;
  // The task belongs to attempt 7 while the state is already at 8. If it wrote here, it would end
  // a login the user has just started again.
  confirmation_ended(newer, 7, true);
  EXPECT_TRUE(newer.logging_in);
  EXPECT_TRUE(newer.last_error.empty());
}

TEST_F(TaobaoLogin, FetchStatusRowsOnlyForChangesAndAtMost1024Rooms) {
  std::vector<sites::taobao::FetchEvent> rows;
  sites::taobao::set_fetch_event_writer(
      [&rows](const sites::taobao::FetchEvent& e) { rows.push_back(e); });
  model::Room r;
  r.id = "tb-1";
  r.name = "主播";
  // Six calls give three rows. \"fetching\" writes none and does not count as a change, so the
  // second \"offline\" equals the first and is dropped too; only offline, paused and error remain.
  sites::taobao::log_fetch_mode(r, "session", "fetching", "正在获取淘宝直播状态");
  sites::taobao::log_fetch_mode(r, "session", "offline", "淘宝主播当前未开播");
  sites::taobao::log_fetch_mode(r, "session", "fetching", "正在获取淘宝直播状态");
  sites::taobao::log_fetch_mode(r, "session", "offline", "淘宝主播当前未开播");
  sites::taobao::log_fetch_mode(r, "", "paused", std::string(kExpiredPausedText));
  sites::taobao::log_fetch_mode(r, "anonymous", "error", "淘宝取源请求超时");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].level, "info");
  EXPECT_EQ(rows[0].message, "淘宝网页会话获取 · 淘宝主播当前未开播");
  EXPECT_EQ(rows[1].level, "warning");
  EXPECT_EQ(rows[1].message, "淘宝取源已暂停 · " + std::string(kExpiredPausedText));
  EXPECT_EQ(rows[2].message, "淘宝匿名获取 · 淘宝取源请求超时");

  sites::taobao::clear_fetch_statuses();
  // One room more than the limit of 1024, so exactly one status has to go.
  for (int i = 0; i < 1025; ++i) {
    model::Room room;
    room.id = "room-" + std::to_string(i);
    sites::taobao::log_fetch_mode(room, "anonymous", "fetching", "x");
    // After this step room-0 is strictly older than the others, which all share one time, so
    // dropping the oldest can only mean room-0.
    if (i == 0) clock_.advance(std::chrono::seconds(1));
  }
  const auto listed = sites::taobao::fetch_statuses();
  EXPECT_EQ(listed.size(), 1024u);
  for (const auto& s : listed) EXPECT_NE(s.room_id, "room-0");
}

TEST_F(TaobaoLogin, AClearIsRefusedWhileOneRunsAndChangesNothing) {
  ASSERT_TRUE(save_record(file_, approval()));
  reload();
  // Setting the flag by hand stands for a clear in progress, so no second thread is needed.
  shared().state.clearing = true;
  const auto generation = shared().state.generation;
  auto cleared = clear_taobao_login(fx_.core());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, kClearRunningText);
  EXPECT_EQ(shared().state.generation, generation);
  auto still = logins::load_taobao(file_);
  // There are three layers to pass: the load worked, a record exists, and it still holds an
  // approval.
  ASSERT_TRUE(still && *still && (*still)->approval);
}

// Without windows the profile cannot be wiped: the record is still
// rewritten without approval, and the status shows the unfinished clear.
TEST_F(TaobaoLogin, AClearWithoutWindowsRewritesTheRecordAndReportsTheFailure) {
  ASSERT_TRUE(save_record(file_, approval()));
  reload();
  model::Room r;
  r.id = "tb-clear";
  sites::taobao::log_fetch_mode(r, "session", "live", "ok");
  const auto generation = shared().state.generation;
  auto cleared = clear_taobao_login(fx_.core());
  // The call reports failure although the record is rewritten, so a failed clear must not be read
  // as nothing having changed.
  ASSERT_FALSE(cleared);
  auto read = logins::load_taobao(file_);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().message);
  EXPECT_EQ((*read)->version, 1);
  EXPECT_FALSE((*read)->approval);
  EXPECT_EQ(shared().state.generation, generation + 1);
  // The flag has to fall on the failure path too, or each later clear would be refused as already
  // running.
  EXPECT_FALSE(shared().state.clearing);
  const auto s = status_now();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.message, kClearUnfinishedText);
  // The record holds no approval any more, so the profile's session is
  // never used; anonymous fetching goes on.
  EXPECT_EQ(mode_now().kind, Kind::anonymous);
  // The statuses stay until a clear succeeds.
  EXPECT_EQ(sites::taobao::fetch_statuses().size(), 1u);
}

TEST(TaobaoWindowBase, FolderAndProxyRules) {
  test_support::TempDir dir("plumacast-tb-base");
  // open_window only needs the data folder from its host. It returns a window description and
  // creates the profile folder, so these rules can be checked without a display.
  struct Host : resolve::ResolveHost {
    std::filesystem::path d;
    std::filesystem::path app_data_dir() const override { return d; }
  } host;
  host.d = dir.path();
  struct Case {
    std::string proxy;
    std::string error;  // empty: accepted
    std::string used;
  };
  // Only no proxy at all or a plain http address without user details is accepted, and spaces
  // around it are trimmed. An address that parses but is of another kind gets the kind text; one
  // that does not parse gets the invalid text.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"  http://127.0.0.1:3128 \n", "", "http://127.0.0.1:3128"},
      {"https://127.0.0.1:3128", std::string(kProxyKindText), ""},
      {"http://user@127.0.0.1:3128", std::string(kProxyKindText), ""},
      {"http://user:pw@127.0.0.1:3128", std::string(kProxyKindText), ""},
      {"socks5://127.0.0.1:1080", std::string(kProxyKindText), ""},
      {"not a url", std::string(kProxyInvalidText), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto spec = open_window(host, kWindowLabel, c.proxy);
    if (!c.error.empty()) {
      ASSERT_FALSE(spec);
      EXPECT_EQ(spec.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(spec) << spec.error().message;
    EXPECT_EQ(spec->proxy, c.used);
    EXPECT_EQ(spec->first_uri, "about:blank");
    EXPECT_EQ(spec->data_dir, dir.path() / "taobao-login-profile");
    EXPECT_TRUE(std::filesystem::is_directory(spec->data_dir));
    EXPECT_TRUE(spec->allow_navigation("about:blank"));
    EXPECT_TRUE(spec->allow_navigation(kSource));
    // The host is right but the scheme is not: the filter wants https as well as the Taobao host.
    EXPECT_FALSE(spec->allow_navigation("http://tbzb.taobao.com/live?liveId=1"));
    EXPECT_FALSE(spec->allow_navigation("https://example.com/"));
  }

  // A link in the folder's place is refused, whatever it points to.
  std::filesystem::remove_all(dir.path() / "taobao-login-profile");
  std::filesystem::create_directory(dir.path() / "real");
  // The link leads to a real, empty folder that would do by itself, so the refusal can only come
  // from the link.
  std::filesystem::create_directory_symlink(dir.path() / "real",
                                            dir.path() / "taobao-login-profile");
  auto linked = open_window(host, kWindowLabel, "");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, kFolderInvalidText);
  std::filesystem::remove(dir.path() / "taobao-login-profile");
  std::ofstream(dir.path() / "taobao-login-profile") << "x";
  auto file = open_window(host, kWindowLabel, "");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, kFolderInvalidText);
}

TEST(TaobaoLoginCheck, TheOperationGoesInAsAJsonString) {
  // The two numbers are joined as \"7-3\" and quoted, so the page sees a string and not a
  // subtraction.
  const std::string script = login_check_for(7, 3);
  EXPECT_NE(script.find("const operation = \"7-3\";"), std::string::npos);
  EXPECT_EQ(script.find("__OPERATION__"), std::string::npos);
  EXPECT_EQ(script.find("__STATIC_HOST__"), std::string::npos);
  EXPECT_NE(script.find("https://g.alicdn.com/mtb/lib-mtop/2.7.2/mtop.js"), std::string::npos);
}

}  // namespace
}  // namespace plumacast::login_windows::taobao
