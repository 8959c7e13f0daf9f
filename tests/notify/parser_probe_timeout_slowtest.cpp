// A helper update that passes every file check but never ends: the start
// check kills it at its time-out and nothing of it stays.

#include <gtest/gtest.h>

#include "parser_install_fixture.hpp"
#include "plumacast/notify/parser_install.hpp"

namespace plumacast::notify_test {
namespace {

TEST_F(ParserInstallTest, AHelperThatNeverEndsFailsItsStartCheck) {
  const std::string sleeper = read_file(PARSER_HELPER_SLEEP);
  serve(sleeper);
  offer("4.1", sha256_hex(sleeper));
  auto r = notify::update_parser(*core_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "新的解析器未通过启动检查：侧车程序运行超时");
  expect_untouched("sleeping helper");
}

}  // namespace
}  // namespace plumacast::notify_test
