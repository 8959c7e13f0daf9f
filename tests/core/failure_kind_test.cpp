/*
 * Checks that failure texts in English and Chinese, whatever their letter case, are sorted into
 * the expected kind, and that two kinds have the right label.
 */
#include "plumacast/core/failure_kind.hpp"

#include <gtest/gtest.h>

namespace plumacast::core {
namespace {

// Order matters when a text fits two kinds: "error code 403 after timeout" is access_denied, not
// timeout. Near misses fall through to unstable: "status 429" does, while "HTTP ERROR 429" is
// rate_limited. The empty text also ends there.
TEST(FailureKind, FirstMatchingTestDecides) {
  struct Case {
    const char* text;
    FailureKind kind;
  } cases[] = {
      {"SERVER RETURNED 403 FORBIDDEN", FailureKind::access_denied},
      {"HTTP ERROR 429", FailureKind::rate_limited},
      {"返回错误码 429", FailureKind::rate_limited},
      {"status 429", FailureKind::unstable},
      {"Connection timed out", FailureKind::timeout},
      {"error code 403 after timeout", FailureKind::access_denied},
      {"End Of File", FailureKind::early_eof},
      {"直播源提前结束（EOF）", FailureKind::early_eof},
      {"stream ended (EOF)", FailureKind::unstable},
      {"没有视频", FailureKind::no_video},
      {"Stream map '0:v:0' matches no streams", FailureKind::no_video},
      {"Failed to resolve hostname x", FailureKind::network},
      {"需要登录后观看", FailureKind::login_required},
      {"http 401", FailureKind::login_required},
      {"通道正在冷却", FailureKind::rate_limited},
      {"", FailureKind::unstable},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failure_text(c.text), c.kind) << c.text;
  EXPECT_EQ(failure_kind_label(FailureKind::rate_limited), "平台限频／通道冷却");
  EXPECT_EQ(failure_kind_label(FailureKind::unstable), "连接未能稳定建立");
}

}  // namespace
}  // namespace plumacast::core
