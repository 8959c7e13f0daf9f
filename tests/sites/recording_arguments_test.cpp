// Every part of a TikTok or BIGO recording, the first and each later one,
// gets the platform's own ffmpeg options once the site checks are installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "plumacast/recorder/part_arguments.hpp"
#include "plumacast/sites/site_checks.hpp"

namespace plumacast {
namespace {

bool has_pair(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == a && args[i + 1] == b) return true;
  }
  return false;
}

TEST(RecordingArguments, PlatformOptionsReachEveryPart) {
  for (const char* v :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(v);
  }
  sites::install_site_checks();
  model::Settings settings;
  settings.record_format = "mp4";
  settings.proxy = "http://127.0.0.1:3128";
  const std::string url = "https://pull.example.com/live/a.flv";
  const struct {
    const char* platform;
    bool video_only;    // "0:V:0" instead of "0:v?"
    bool long_probe;    // TikTok's longer analysis
    const char* proxy;  // what ffmpeg gets in its environment
  } cases[] = {
      {"tiktok", true, true, "http://127.0.0.1:3128"},
      {"bigo", true, false, "http://127.0.0.1:3128"},
      {"huya", false, false, "http://127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    auto built = recorder::part_arguments(c.platform, url, "/tmp/part.mp4", settings,
                                          "https://www.huya.com/1");
    ASSERT_TRUE(built) << c.platform << ": " << built.error().message;
    EXPECT_EQ(has_pair(built->args, "-map", "0:V:0"), c.video_only) << c.platform;
    EXPECT_EQ(has_pair(built->args, "-map", "0:v?"), !c.video_only) << c.platform;
    EXPECT_EQ(has_pair(built->args, "-probesize", "10000000"), c.long_probe) << c.platform;
    EXPECT_EQ(built->proxy, c.proxy) << c.platform;
    // The proxy travels in the environment only.
    EXPECT_EQ(std::find(built->args.begin(), built->args.end(), "-http_proxy"), built->args.end())
        << c.platform;
  }
  // BIGO refuses a proxy with credentials: the part does not start.
  settings.proxy = "http://user:secret@127.0.0.1:3128";
  auto refused = recorder::part_arguments("bigo", url, "/tmp/part.mp4", settings, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "BIGO 请使用不含账号密码的 HTTP 代理地址");
}

}  // namespace
}  // namespace plumacast
