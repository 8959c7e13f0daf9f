#pragma once
// Sending one notification on the channels the settings switch on: a
// desktop toast and a group-bot webhook (WeCom, DingTalk, Feishu/Lark).

#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/settings_commands.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::notify {

// The trimmed address when it is https on the kind's official bot host
// (checked the same way when the settings are saved).
using core::validate_webhook_url;

// The compact JSON the kind's bot expects for a text message.
std::string webhook_body(std::string_view kind, std::string_view text);

// Every enabled channel is tried; the failures are joined with "；" (toast
// first).
base::Status send_notification(core::AppHandle& app, const model::Settings& settings,
                               const std::string& title, const std::string& body);

// The page's test message on the enabled channels.
base::Status test_notification(core::CoreState& core);

}  // namespace plumacast::notify
