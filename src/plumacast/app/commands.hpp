#pragma once
// The whole interface between the page and the backend: every command with
// the values its wrapper reads in order, how it runs, its window guard and
// its body. The wrapper is generic: it reads the declared values, runs the
// guard, then the body, so the order of reading can never drift from the
// declaration.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plumacast/app/app_state.hpp"
#include "plumacast/app/dispatcher.hpp"
#include "plumacast/model/review_options.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::app {

enum class Arg : std::uint8_t {
  state,
  window,
  app,
  text,
  boolean,
  u32,
  u64,
  opt_text,
  opt_u64,
  text_list,
  u8_list,
  settings,
  options,
};

struct ArgSpec {
  std::string_view key;  // empty for the injected values
  Arg type;
};

enum class Guard : std::uint8_t { none, tiktok, bigo, taobao, wechat, kuaishou };

using ArgValue =
    std::variant<std::monostate, std::string, bool, std::uint32_t, std::uint64_t,
                 std::optional<std::string>, std::optional<std::uint64_t>, std::vector<std::string>,
                 std::vector<std::uint8_t>, model::Settings, model::Options>;

// The values a body receives: the injected ones and the named arguments in
// declaration order (index 0 is the first named argument).
struct Values {
  std::shared_ptr<AppState> state;
  std::string window;
  std::shared_ptr<core::AppHandle> app;
  std::vector<ArgValue> args;

  core::CoreState& core() const { return *state->core; }
  const std::string& text(std::size_t i) const { return std::get<std::string>(args[i]); }
  bool boolean(std::size_t i) const { return std::get<bool>(args[i]); }
  std::uint32_t u32(std::size_t i) const { return std::get<std::uint32_t>(args[i]); }
  std::uint64_t u64(std::size_t i) const { return std::get<std::uint64_t>(args[i]); }
  const std::optional<std::string>& opt_text(std::size_t i) const {
    return std::get<std::optional<std::string>>(args[i]);
  }
  const std::optional<std::uint64_t>& opt_u64(std::size_t i) const {
    return std::get<std::optional<std::uint64_t>>(args[i]);
  }
  const std::vector<std::string>& text_list(std::size_t i) const {
    return std::get<std::vector<std::string>>(args[i]);
  }
  const std::vector<std::uint8_t>& u8_list(std::size_t i) const {
    return std::get<std::vector<std::uint8_t>>(args[i]);
  }
  const model::Settings& settings(std::size_t i) const {
    return std::get<model::Settings>(args[i]);
  }
  const model::Options& options(std::size_t i) const { return std::get<model::Options>(args[i]); }
};

using Body = std::function<base::Result<std::string>(Values&)>;

struct CommandSpec {
  std::string_view name;
  Run run;
  std::vector<ArgSpec> reads;
  Guard guard;
  Body body;
};

// Every command of the page.
std::vector<CommandSpec> command_specs();

// The dispatcher's entries: one generic wrapper per declaration. `app` is the
// shell's handle, which the window commands read without any state.
std::vector<Command<AppState>> build_commands(std::vector<CommandSpec> specs,
                                              std::shared_ptr<core::AppHandle> app);

// The dispatcher's failure log: one "command_failed" error row, its details
// redacted. Nothing without a state.
void log_command_failure(AppState* state, std::string_view command, std::string_view text);

}  // namespace plumacast::app
