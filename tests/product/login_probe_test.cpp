// The login word of a login-page probe, as a table of page answers.

#include "plumacast/product/login_probe.hpp"

#include <gtest/gtest.h>

namespace plumacast::product {
namespace {

base::json::Value page(const char* text) {
  return base::json::Value::parse(text);
}

TEST(LoginProbe, ClassifiesPageAnswers) {
  const std::pair<const char*, std::string_view> cases[] = {
      // Signed in: content and no prompt.
      {R"({"ready":true,"host":"douyin.com","dialog":false,"entry":false,"has_content":true})",
       kLoginLoggedIn},
      {R"({"ready":true,"host":"live.douyin.com","dialog":false,"entry":false,"has_content":true})",
       kLoginLoggedIn},
      // A prompt wins over the content behind it.
      {R"({"ready":true,"host":"douyin.com","dialog":true,"entry":false,"has_content":true})",
       kLoginLoggedOut},
      {R"({"ready":true,"host":"www.douyin.com","dialog":false,"entry":true,"has_content":true})",
       kLoginLoggedOut},
      // Still loading, whatever else the page says.
      {R"({"ready":false,"host":"douyin.com","dialog":true,"entry":true,"has_content":true})",
       kLoginChecking},
      {R"({"ready":"true","host":"douyin.com","dialog":false,"entry":false,"has_content":true})",
       kLoginChecking},
      // Hosts that only look like the domain.
      {R"({"ready":true,"host":"notdouyin.com","dialog":false,"entry":false,"has_content":true})",
       kLoginChecking},
      {R"({"ready":true,"host":"douyin.com.example.net","dialog":false,"entry":false,"has_content":true})",
       kLoginChecking},
      {R"({"ready":true,"host":".douyin.com","dialog":false,"entry":false,"has_content":true})",
       kLoginChecking},
      {R"({"ready":true,"host":"DOUYIN.COM","dialog":false,"entry":false,"has_content":true})",
       kLoginChecking},
      {R"({"ready":true,"host":"com","dialog":false,"entry":false,"has_content":true})",
       kLoginChecking},
      {R"({"ready":true,"host":7,"dialog":false,"entry":false,"has_content":true})",
       kLoginChecking},
      {R"({"ready":true,"dialog":false,"entry":false,"has_content":true})", kLoginChecking},
      // A text "true" is not a boolean: the entry decides.
      {R"({"ready":true,"host":"douyin.com","dialog":"true","entry":false,"has_content":true})",
       kLoginLoggedIn},
      {R"({"ready":true,"host":"douyin.com","dialog":"true","entry":true,"has_content":true})",
       kLoginLoggedOut},
      // No readable content.
      {R"({"ready":true,"host":"douyin.com","dialog":false,"entry":false})", kLoginChecking},
      {R"({"ready":true,"host":"douyin.com","dialog":false,"entry":false,"has_content":1})",
       kLoginChecking},
      {R"({"ready":true,"host":"douyin.com","dialog":false,"entry":false,"has_content":false})",
       kLoginChecking},
      // Our own page in place of one that could not be reached, whatever it
      // shows.
      {R"({"ready":true,"host":"www.douyin.com","dialog":false,"entry":false,"has_content":true,"load_failed":true})",
       kLoginUnreachable},
      {R"({"ready":false,"host":"www.douyin.com","dialog":false,"entry":true,"load_failed":true})",
       kLoginUnreachable},
      {R"({"ready":true,"host":"douyin.com","dialog":false,"entry":false,"has_content":true,"load_failed":"1"})",
       kLoginLoggedIn},
      // Not an object at all.
      {R"(null)", kLoginChecking},
      {R"([true,"douyin.com",false,false,true])", kLoginChecking},
      {R"("logged_in")", kLoginChecking},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classify_douyin_login(page(text)), want) << text;
}

}  // namespace
}  // namespace plumacast::product
