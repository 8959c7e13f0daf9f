#pragma once
// Saving the global settings and bringing the running program in line with
// them: start at login, the stall trackers of running recordings, and the
// duration limit of recordings whose room inherits the global one.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::core {

// The trimmed address when it is https on the kind's official bot host; the
// same check when the webhook is switched on and when a notice is sent.
base::Result<resolve::url::Url> validate_webhook_url(std::string_view kind,
                                                     std::string_view address);

// Validates (the recording folder is trimmed, must not be empty, is created
// and takes a file; the proxy and an enabled webhook pass the checks of
// their use) and stores the record; answers the settings as stored. Nothing
// is stored on a refusal.
base::Result<model::Settings> save_settings(CoreState& core, model::Settings settings);

// What a settings save asks of product tracking, which lives above the core.
// Either may be empty.
struct ProductFollow {
  std::function<void()> start_enabled_sessions;  // of every room
  std::function<void()> run_product_start_queue;
};

// The page's save: save_settings, then product tracking follows the master
// switch (on: start what qualifies; off: pause every session, each time).
base::Result<model::Settings> save_settings_command(CoreState& core,
                                                    const model::Settings& settings,
                                                    const ProductFollow& product);

// Only the global recording folder changes (untrimmed here; the save trims).
base::Result<model::Settings> set_record_dir(CoreState& core, const std::string& record_dir);

// The folder picker, starting at `current_dir` when it is not blank, else at
// `stored_dir` (current_record_dir of the core, "" when the caller has no
// core); nothing is stored. No value when the user cancels.
base::Result<std::optional<std::string>> choose_record_dir(
    AppHandle& app, const std::optional<std::string>& current_dir, const std::string& stored_dir);

}  // namespace plumacast::core
