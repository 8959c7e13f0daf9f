#include "plumacast/model/product_labels.hpp"

#include <array>
#include <utility>

namespace plumacast::model {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kStatusLabels{{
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
}};

}  // namespace

std::string session_status_label(std::string_view status) {
  for (const auto& [word, label] : kStatusLabels) {
    if (word == status) return std::string(label);
  }
  return "等待中";
}

std::string capture_gap_notice(std::string_view summary, bool has_gaps) {
  if (!has_gaps) return std::string(summary);
  if (summary.empty()) return std::string(kCaptureGapNotice);
  // Summaries are stored with the notice already folded in by earlier reads
  // and writes; adding it twice would grow the text on every round trip.
  if (summary.find(kCaptureGapNotice) != std::string_view::npos) return std::string(summary);
  std::string out(summary);
  out += "；";
  out += kCaptureGapNotice;
  return out;
}

}  // namespace plumacast::model
