// The Kuaishou verification session over real sealed record files: what a
// record on disk (or its absence, or a damaged one) makes of the status,
// the fetch mode and the lease. Each case starts a fresh state, as a new
// run would.

#include "plumacast/logins/kuaishou/session.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../../support/temp_dir.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::logins::kuaishou {
namespace {

using namespace std::chrono_literals;

struct Host : resolve::ResolveHost {
  explicit Host(std::filesystem::path d) : dir(std::move(d)) {}
  std::filesystem::path app_data_dir() const override { return dir; }
  std::filesystem::path dir;
};

constexpr std::int64_t kSessionNow = 1'800'000'000;
const std::string kSessionProxy = "http://127.0.0.1:3128";

class KuaishouSession : public ::testing::Test {
 protected:
  void SetUp() override {
    use_clock(clock_);
    clock_.set_system_time(
        std::chrono::system_clock::time_point(std::chrono::seconds(kSessionNow)));
    shared().state = {};
  }
  void TearDown() override {
    shared().state = {};
    use_clock(os::real_clock());
  }
  // Also points the sealing key at this folder, as the program's first use does.
  std::filesystem::path file() const {
    auto path = logins::record_path(host_, logins::kKuaishou);
    EXPECT_TRUE(path);
    EXPECT_EQ(*path, dir_.path() / "kuaishou-verification.dat");
    return *path;
  }
  void save(std::string source, std::int64_t saved_at = kSessionNow) {
    model::KuaishouApproval a{1, true, saved_at, logins::proxy_digest(kSessionProxy),
                              std::move(source)};
    ASSERT_TRUE(logins::save_kuaishou(file(), a));
  }

  test_support::TempDir dir_{"plumacast-ks-session"};
  Host host_{dir_.path()};
  os::FakeClock clock_;
};

TEST_F(KuaishouSession, NoFileMeansAnonymousAndIdle) {
  auto st = status(host_, kSessionProxy);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->status, "idle");
  EXPECT_EQ(st->label, "未启用（可选）");
  EXPECT_EQ(st->saved_at, "");
  auto mode = fetch_mode(host_, kSessionProxy);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->kind, FetchMode::Kind::anonymous);
  EXPECT_TRUE(shared().state.last_error.empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(KuaishouSession, ASavedRecordIsUsedThroughTheSameProxyOnly) {
  save("https://live.kuaishou.com/u/abc");
  // White space around the same proxy is no change.
  auto st = status(host_, "  " + kSessionProxy + "\n");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->status, "ready");
  EXPECT_EQ(st->source, "https://live.kuaishou.com/u/abc");
  EXPECT_EQ(fetch_mode(host_, kSessionProxy)->kind, FetchMode::Kind::session);
  EXPECT_EQ(session_generation(kSessionProxy), 1u);
  EXPECT_EQ(status(host_, "http://127.0.0.1:3129")->status, "expired");
  EXPECT_EQ(session_generation("http://127.0.0.1:3129"), 0u);

  // One lease at a time; dropping it frees the permit.
  auto lease = lease_session_probe(host_, kSessionProxy);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->profile, dir_.path() / "kuaishou-verification-profile");
  EXPECT_FALSE(lease_session_probe(host_, kSessionProxy));
  EXPECT_TRUE(session_is_fresh(*lease));
  mark_needs_verification(*lease);
  EXPECT_EQ(status(host_, kSessionProxy)->status, "needs_verification");
  lease.reset();
  // The marked session lends nothing any more, though the permit is free.
  EXPECT_FALSE(lease_session_probe(host_, kSessionProxy));
  EXPECT_EQ(probe_permit().available(), 1u);
}

TEST_F(KuaishouSession, DamagedRecordsPauseAndStayOnDisk) {
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"profile link as source", [&] { save("https://www.kuaishou.com/profile/abc"); }},
      {"0 bytes", [&] { std::ofstream(file()).flush(); }},
      {"4097 bytes", [&] { std::ofstream(file()) << std::string(4097, 'x'); }},
      {"4096 bytes of no seal", [&] { std::ofstream(file()) << std::string(4096, 'x'); }},
      {"a folder", [&] { std::filesystem::create_directory(file()); }},
  };
  for (const auto& c : cases) {
    shared().state = {};
    std::filesystem::remove_all(file());
    c.make();
    auto st = status(host_, kSessionProxy);
    ASSERT_TRUE(st) << c.what;
    EXPECT_EQ(st->status, "error") << c.what;
    EXPECT_EQ(st->message, kLoadFailedText) << c.what;
    EXPECT_FALSE(shared().state.record) << c.what;
    EXPECT_EQ(fetch_mode(host_, kSessionProxy)->paused_text, kExpiredPausedText) << c.what;
    EXPECT_TRUE(std::filesystem::exists(file())) << c.what;
  }
}

}  // namespace
}  // namespace plumacast::logins::kuaishou
