#pragma once
// Display texts of product-tracking sessions. They live below the store
// because the store's session lists fill them in while reading rows.

#include <string>
#include <string_view>

namespace plumacast::model {

// The Chinese label of a session status word; an unknown word reads "等待中".
std::string session_status_label(std::string_view status);

// The text shown for a session's error summary: when the session has capture
// gaps, the warning that products may be missing is added once.
std::string capture_gap_notice(std::string_view summary, bool has_gaps);

// The warning itself, for callers that compare against it.
inline constexpr std::string_view kCaptureGapNotice =
    "本场存在商品采集不确定区间，可能漏记；恢复连接不能补回中断期间的商品。";

}  // namespace plumacast::model
