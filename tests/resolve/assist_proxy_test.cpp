/*
 * Runs proxy texts through douyin_assist_proxy_check and compares either the exact message or the
 * serialised proxy, where text that cannot be read as an address gets a different message from a
 * readable address of a kind that is not allowed.
 */
#include "plumacast/resolve/assist_proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumacast::resolve {
namespace {

TEST(DouyinAssistProxy, OnlyPlainHttpOrSocks5) {
  const std::string invalid = "抖音主页辅助检测代理地址无效";
  const std::string refused =
      "抖音主页辅助检测需要不含用户名密码的 HTTP 或 SOCKS5 代理，请检查代理设置";
  struct Case {
    std::string text;
    std::string error;    // empty: accepted
    std::string address;  // the serialised proxy when accepted, empty for none
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\u3000", "", ""},
      {" http://127.0.0.1:8080 ", "", "http://127.0.0.1:8080/"},
      {"socks5://127.0.0.1:1080", "", "socks5://127.0.0.1:1080"},
      {"127.0.0.1:8080", invalid, ""},
      {"localhost:8080", refused, ""},  // the scheme "localhost"
      {"http://", invalid, ""},
      {"not a proxy", invalid, ""},
      {"https://127.0.0.1:8443", refused, ""},
      {"socks5h://127.0.0.1:1080", refused, ""},
      {"http://user:pw@127.0.0.1:8080", refused, ""},
      {"http://user@127.0.0.1:8080", refused, ""},
      {"socks5:/path", refused, ""},
  };
  for (const auto& c : cases) {
    auto r = douyin_assist_proxy_check(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    // Success has two layers: blank text, even a lone full-width space, succeeds with no proxy
    // inside. Surrounding spaces are dropped, and http gains a closing slash on serialising while
    // socks5 does not.
    EXPECT_EQ(r->has_value() ? (*r)->serialize() : "", c.address) << c.text;
  }
}

}  // namespace
}  // namespace plumacast::resolve
