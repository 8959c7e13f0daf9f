#pragma once
// The failed channel attempts of one Kuaishou check, their short labels and
// the final message when every channel failed.

#include <string>
#include <vector>

#include "plumacast/sites/kuaishou/cooldown.hpp"

namespace plumacast::sites::kuaishou {

struct KuaishouChannelFailure {
  KuaishouChannel channel;
  std::string text;  // the failure's full text
};

using KuaishouChannelFailures = std::vector<KuaishouChannelFailure>;

KuaishouChannelFailures new_channel_failures();

// "{channel name}：{label}" per failure, in attempt order.
std::vector<std::string> summarize_channel_failures(const KuaishouChannelFailures& failures);

// "快手检测暂未确认，将降低频率继续重试；" + the labels, with the verification
// hint and the HTTP 429 note when a failure's text gives them.
std::string kuaishou_failure_message(const KuaishouChannelFailures& failures);

}  // namespace plumacast::sites::kuaishou
