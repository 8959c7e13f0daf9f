// Run by with_keyring.sh: a gnome-keyring Secret Service answers on the
// session bus, and secret-tool is the outside check.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "../support/temp_dir.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::logins {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  while (auto n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SealingKeyring, KeyIsMadeInTheServiceAndNoKeyFile) {
  run("secret-tool clear purpose login-records");
  test_support::TempDir app_data("plumacast-keyring");
  os::set_sealing_key_folder(app_data.path());

  model::Payload p{1, true, 1700000000, proxy_digest(""), {}};
  p.cookies.push_back({"sid_tt", "value-1", ".tiktok.com", "/", 0, true});
  const auto file = app_data.path() / "tiktok-login.dat";
  ASSERT_TRUE(save_tiktok(file, p));
  EXPECT_EQ(run("grep -c sid_tt '" + file.string() + "'"), "0\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto found = run("secret-tool search --all purpose login-records 2>&1");
  EXPECT_EQ(count(found, "attribute.purpose = login-records"), 1) << found;
  EXPECT_NE(found.find("com.plumacast.desktop.Sealing"), std::string::npos) << found;
  // No key material beside the records: only the note that the service
  // holds the key.
  EXPECT_FALSE(fs::exists(os::sealing_key_file(app_data.path())));
  EXPECT_TRUE(fs::exists(os::sealing_key_in_service_mark(app_data.path())));
  EXPECT_EQ(fs::file_size(os::sealing_key_in_service_mark(app_data.path())), 0u);

  // Later seals use the same item.
  ASSERT_TRUE(save_tiktok(file, p));
  EXPECT_EQ(load_tiktok(file).value().value(), p);
  EXPECT_EQ(count(run("secret-tool search --all purpose login-records 2>&1"),
                  "attribute.purpose = login-records"),
            1);

  // Another key in the service: the record does not open, and stays.
  run("secret-tool clear purpose login-records");
  run("printf '%064d' 0 | secret-tool store --label=other purpose login-records");
  auto other = load(kTikTok, file);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kTikTok.unavailable_text);
  EXPECT_TRUE(fs::exists(file));
}

// A key file made while no service answered stays the key; the service
// takes it over and the file goes.
TEST(SealingKeyring, AKeyFileIsUsedAndHandedToTheService) {
  run("secret-tool clear purpose login-records");
  test_support::TempDir app_data("plumacast-keyring");
  os::set_sealing_key_folder(app_data.path());
  const auto key_file = os::sealing_key_file(app_data.path());
  fs::create_directories(key_file.parent_path());
  os::SealingKey key{};
  key.fill(0x5a);
  {
    std::ofstream out(key_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(key.data()), key.size());
  }
  fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);

  auto sealed = seal(kBigo, "{}", true);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(seal_with(kBigo, key, *sealed, false).value(), "{}");
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "5a";
  std::string stored = run("secret-tool lookup purpose login-records");
  if (stored.ends_with('\n')) stored.pop_back();
  EXPECT_EQ(stored, hex);
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_TRUE(fs::exists(os::sealing_key_in_service_mark(app_data.path())));
  EXPECT_EQ(seal_with(kBigo, key, seal(kBigo, "{}", true).value(), false).value(), "{}");
}

// One step of the test below, run as a program of its own where no service
// answers: a run of the program without a session bus.
TEST(SealingStep, Run) {
  const char* step = std::getenv("PLUMACAST_SEALING_STEP");
  if (step == nullptr) GTEST_SKIP() << "only run by the test below";
  const std::string what(step);
  const auto bar = what.find('|'), bar2 = what.find('|', bar + 1);
  const std::string verb = what.substr(0, bar);
  const fs::path app_data = what.substr(bar + 1, bar2 - bar - 1), file = what.substr(bar2 + 1);
  os::set_sealing_key_folder(app_data);
  std::string outcome;
  if (verb == "save") {
    auto saved = save(kBigo, file, R"({"step":"absent"})");
    outcome = saved ? "saved" : saved.error().message;
  } else {
    auto loaded = load(kBigo, file);
    outcome = !loaded ? loaded.error().message : *loaded ? **loaded : "none";
  }
  std::printf("STEP:%s\n", outcome.c_str());
}

class SealingComesAndGoes : public ::testing::Test {
 protected:
  void SetUp() override {
    run("secret-tool clear purpose login-records");
    os::set_sealing_key_folder(app_data.path());
  }
  // The step's outcome where no service answers.
  std::string absent(const std::string& verb, const fs::path& file) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string out =
        run("env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent 'PLUMACAST_SEALING_STEP=" + verb +
            "|" + app_data.path().string() + "|" + file.string() + "' '" + self +
            "' --gtest_filter=SealingStep.Run");
    const auto at = out.find("STEP:");
    return at == std::string::npos ? out : out.substr(at + 5, out.find('\n', at) - at - 5);
  }
  std::string present_load(const fs::path& file) {
    auto loaded = load(kBigo, file);
    return !loaded ? loaded.error().message : *loaded ? **loaded : "none";
  }
  bool key_file() const { return fs::exists(os::sealing_key_file(app_data.path())); }

  test_support::TempDir app_data{"plumacast-keyring"};
};

TEST_F(SealingComesAndGoes, SealedWithoutTheServiceOpensWithIt) {
  const fs::path first = app_data.path() / "bigo-login.dat";
  ASSERT_EQ(absent("save", first), "saved");
  EXPECT_TRUE(key_file());
  EXPECT_EQ(run("secret-tool search --all purpose login-records 2>&1"), "");

  EXPECT_EQ(present_load(first), R"({"step":"absent"})");
  EXPECT_FALSE(key_file()) << "the service took the key over";
  EXPECT_EQ(count(run("secret-tool search --all purpose login-records 2>&1"),
                  "attribute.purpose = login-records"),
            1);

  // Gone again: no second key is made, and the record opens once it is back.
  const fs::path second = app_data.path() / "second.dat";
  EXPECT_EQ(absent("load", first), kBigo.unavailable_text);
  EXPECT_NE(absent("save", second), "saved");
  EXPECT_FALSE(key_file());
  EXPECT_EQ(present_load(first), R"({"step":"absent"})");
}

TEST_F(SealingComesAndGoes, SealedWithTheServiceStaysReadableAfterARunWithout) {
  const fs::path first = app_data.path() / "bigo-login.dat";
  ASSERT_TRUE(save(kBigo, first, R"({"step":"present"})"));

  const fs::path second = app_data.path() / "second.dat";
  EXPECT_EQ(absent("load", first), kBigo.unavailable_text);
  EXPECT_NE(absent("save", second), "saved") << "a second key sealed it";
  EXPECT_FALSE(key_file());

  EXPECT_EQ(present_load(first), R"({"step":"present"})");
  // Whatever the run without the service left, the service's key opens it.
  if (fs::exists(second)) {
    EXPECT_EQ(present_load(second), R"({"step":"absent"})");
  }
}

}  // namespace
}  // namespace plumacast::logins
