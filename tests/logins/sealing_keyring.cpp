// Run by with_keyring.sh: a gnome-keyring Secret Service answers on the
// session bus, and secret-tool is the outside check.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "../support/temp_dir.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::sealed_records {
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
  EXPECT_FALSE(fs::exists(os::sealing_key_file(app_data.path())));
  EXPECT_FALSE(fs::exists(app_data.path() / "sealing"));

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

TEST(SealingKeyring, AKeyFileIsUsedWhenTheServiceHasNoItem) {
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
  EXPECT_EQ(run("secret-tool search --all purpose login-records 2>&1"), "");
}

}  // namespace
}  // namespace plumacast::sealed_records
