/*
 * Pins down the display texts chosen for session status words and the way the capture gap notice
 * is merged into an existing summary. Status words are looked up by exact match, with one fallback
 * label for the rest. The notice tests treat the merge as a step that may run repeatedly on its
 * own output, so it must add the notice at most once.
 */
#include "plumacast/model/product_labels.hpp"

#include <string>

#include <gtest/gtest.h>

namespace plumacast::product {
namespace {

TEST(SessionStatusLabel, EveryKnownWordHasItsLabel) {
  struct Case {
    const char* word;
    const char* label;
  };
  const Case cases[] = {
      {"connecting", "连接中"},
      {"healthy", "监听正常"},
      {"waiting_product", "监听正常，等待商品"},
      {"page_monitoring", "页面确认中"},
      {"checking_product", "采集待核验，正在恢复"},
      {"delivery_retry", "数据待保存，正在重传"},
      {"reconnecting", "正在重连"},
      {"degraded", "暂不可用"},
      {"incompatible", "兼容性异常"},
      {"not_logged_in", "未登录"},
      {"login_expired", "登录失效"},
      {"network_error", "网络异常"},
      {"network_fluctuation", "网络波动"},
      {"paused", "已暂停"},
      {"completed", "已完成"},
      {"no_events", "未收到商品数据"},
      {"export_failed", "导出失败"},
  };
  for (const auto& c : cases) EXPECT_EQ(model::session_status_label(c.word), c.label) << c.word;
}

TEST(SessionStatusLabel, UnknownOrNearlyMatchingWordsWait) {
  // Case, a trailing space and a trailing newline each defeat the match, so "completed\n" gives
  // the fallback and not "已完成".
  for (const char* word : {"", "Healthy", "healthy ", "running", "completed\n"}) {
    EXPECT_EQ(model::session_status_label(word), "等待中") << word;
  }
}

TEST(CaptureGapNotice, FoldsTheNoticeInOnce) {
  const std::string notice(model::kCaptureGapNotice);
  struct Case {
    std::string summary;
    bool has_gaps;
    std::string expected;
  };
  // Without gaps the summary passes through untouched, even when it already carries the notice.
  // The last row has text after the notice, so testing only for equality or a suffix would append
  // it a second time.
  const Case cases[] = {
      {"", false, ""},
      {"页面断开", false, "页面断开"},
      {notice, false, notice},
      {"", true, notice},
      {"页面断开", true, "页面断开；" + notice},
      {notice, true, notice},
      {"页面断开；" + notice, true, "页面断开；" + notice},
      {notice + "（已重连）", true, notice + "（已重连）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::capture_gap_notice(c.summary, c.has_gaps), c.expected)
        << c.summary << " / " << c.has_gaps;
  }
}

TEST(CaptureGapNotice, ApplyingTwiceChangesNothingMore) {
  const std::string once = model::capture_gap_notice("网络异常", true);
  EXPECT_EQ(model::capture_gap_notice(once, true), once);
}

}  // namespace
}  // namespace plumacast::product
