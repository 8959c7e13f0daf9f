// Stream resolution from a shell: rooms resolved through the core's resolve
// permits with the database's settings, as the running program resolves
// them. Test-only.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "harness/commands.hpp"
#include "harness/windows.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/resolve_slot.hpp"
#include "plumacast/login_windows/taobao/session.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/templates.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"

namespace harness {

namespace {

// Resolves rooms given as JSON on the command line and prints one JSON line for each.
// resolve_command reads the options, opens the database in the data directory, builds a core state
// around a ResolveApp and loads the global settings once, before a room runs. Each room then
// passes through resolve_one, on a thread of its own or in sequence, and fills its own slot in a
// shared vector. The lines are printed after the runs have ended, so they keep the order of the
// arguments. ResolveApp gives the core its data directory and hands window requests to the desktop
// windows when these are enabled.
class ResolveApp : public plumacast::core::AppHandle {
 public:
  ResolveApp(std::filesystem::path data, bool windows)
      : data_(std::move(data)), windows_(windows) {}
  // A request to exit is ignored, so the command still prints its lines and returns its own code.
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return data_; }
  plumacast::base::Result<plumacast::resolve::HiddenWindowRef> open_hidden_window(
      const plumacast::resolve::HiddenWindowSpec& spec) const override {
    // With windows off, the base class answers the request, as for an app that adds no windows of
    // its own.
    if (!windows_) return plumacast::core::AppHandle::open_hidden_window(spec);
    return open_desktop_window(spec);
  }
  bool hidden_window_open(std::string_view label) const override {
    return windows_ && desktop_window_open(label);
  }

 private:
  std::filesystem::path data_;
  bool windows_;
};

// The given members over a room with every field at its default.
plumacast::base::Result<plumacast::model::Room> room_argument(const std::string& text) {
  // A member given twice takes its last value: {"a":1,"a":2} reads as a = 2.
  auto given = plumacast::base::json::parse(text, plumacast::base::json::Repeats::last_wins);
  if (!given) return plumacast::base::fail(given.error());
  if (!given->is_object()) return plumacast::base::fail("ROOM must be a JSON object");
  // The defaults come from serialising a default Room, so there is no list of fields here to keep
  // in step with the model.
  auto merged =
      plumacast::base::json::parse(plumacast::model::room_to_json(plumacast::model::Room{}),
                                   plumacast::base::json::Repeats::last_wins);
  // Members are replaced whole at the top level; a nested object does not merge with its default.
  for (const auto& [key, value] : given->items()) (*merged)[key] = value;
  return plumacast::model::room_from_json(*merged);
}

// The text goes through the JSON string writer, so a quote or line break in a message cannot split
// the one line a room is given.
std::string error_line(std::string_view text) {
  return "{\"error\":" + plumacast::base::json::to_string(std::string(text)) + "}";
}

// Bad options and a failure to open the database or load settings go through failed(). A room that
// cannot be parsed or resolved is reported in its own line, and the command still returns kOk.
int resolve_command(const std::vector<std::string>& args) {
  std::size_t i = 0;
  std::optional<std::filesystem::path> data, helpers;
  WindowOptions windows;
  // One room after another, so what a check leaves (the Taobao gate's
  // back-off and pacing) meets the next one; the gap is real time.
  bool sequential = false;
  std::chrono::milliseconds gap{0};
#ifdef PLUMACAST_TEST_HOOKS
  plumacast::resolve::net::test_hooks::Transport transport;
#endif
  // Options end at the first argument without "--"; all that follow are rooms, so an option placed
  // after a room is parsed as one.
  while (i < args.size() && args[i].starts_with("--")) {
    if (read_window_option(args, i, windows)) {
      ++i;
      continue;
    }
    if (args[i] == "--sequential") {
      sequential = true;
      ++i;
      continue;
    }
    // The options below take a value, whatever it looks like: "--data --helpers" names a directory
    // called "--helpers".
    if (i + 1 >= args.size()) return failed(args[i] + " needs a value");
    const std::string& value = args[i + 1];
    if (args[i] == "--data") {
      data = value;
    } else if (args[i] == "--helpers") {
      helpers = value;
    } else if (args[i] == "--gap-ms") {
      std::uint32_t ms = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // from_chars stops at the first character that is not a digit, so "20ms" would pass as 20
      // without the end test. Empty text, a minus sign and values above 4294967295 set ec.
      if (ec != std::errc() || end != value.data() + value.size()) {
        return failed("--gap-ms needs a whole number of milliseconds");
      }
      gap = std::chrono::milliseconds(ms);
#ifdef PLUMACAST_TEST_HOOKS
    } else if (args[i] == "--connect-to") {
      transport.connect_to.push_back(value);
    } else if (args[i] == "--ca-file") {
      transport.ca_file = value;
#endif
    } else {
      return failed("unknown option " + args[i]);
    }
    i += 2;
  }
  if (!data) return failed("expected --data DIR [--helpers DIR] ROOM...");
  // Only a positive gap needs --sequential; "--gap-ms 0" is accepted without it.
  if (gap.count() > 0 && !sequential) return failed("--gap-ms needs --sequential");
#ifdef PLUMACAST_TEST_HOOKS
  plumacast::resolve::net::test_hooks::set_transport(std::move(transport));
#endif
  if (i == args.size()) return failed("expected at least one ROOM");
  std::error_code ec;
  std::filesystem::create_directories(*data / "recordings", ec);
  if (ec) return failed(fmt::format("cannot create {}: {}", data->string(), ec.message()));
  auto opened =
      plumacast::store::migrate_database(*data / "plumacast.db", (*data / "recordings").string());
  if (!opened) return failed(opened.error().message);
  auto app = std::make_shared<ResolveApp>(*data, windows.enabled);
  auto core = plumacast::core::new_core_state(app, std::move(*opened));
  plumacast::model::Settings global;
  {
    // The inner block drops the store lock once the settings are copied out, so no check that
    // needs the store waits on this thread.
    auto db = core->store.lock();
    auto loaded = plumacast::store::load_settings(db.get());
    if (!loaded) return failed(loaded.error().message);
    global = std::move(*loaded);
  }
  if (helpers) plumacast::os::set_lookup_base(*helpers);
  plumacast::sites::install_site_checks(core);
  plumacast::login_windows::taobao::install_session_checks(core);

  const std::size_t count = args.size() - i;
  // Sized in full before the runs start: the vector never reallocates, and threads write different
  // elements without a lock.
  std::vector<std::string> lines(count);
  // With windows the checks run on a worker while GTK's loop turns here.
  const auto resolve_one = [&](std::size_t n) {
    auto room = room_argument(args[i + n]);
    if (!room) {
      lines[n] = error_line(room.error().message);
      return;
    }
    auto r = plumacast::core::resolve_live_in_slot(
        *core, *app, *room, plumacast::model::effective_settings(global, *room));
    lines[n] =
        r ? plumacast::model::resolve_result_to_json(std::move(*r)) : error_line(r.error().message);
  };
  // With windows the checks run on a worker while GTK's loop turns here.
  run_with_windows(windows, [&] {
    if (sequential) {
      for (std::size_t n = 0; n < count; ++n) {
        // The gap runs from the end of one resolve to the start of the next. Three rooms with a
        // gap of 500 sleep twice, 1000 ms in all.
        if (n > 0) std::this_thread::sleep_for(gap);
        resolve_one(n);
      }
      return kOk;
    }
    std::vector<std::jthread> runs;
    // Each thread gets its own copy of n, as the loop goes on changing the original.
    for (std::size_t n = 0; n < count; ++n) runs.emplace_back(resolve_one, n);
    // Destroying a jthread joins it, so this waits for every room before the lines are read.
    runs.clear();
    return kOk;
  });
  for (const std::string& line : lines) std::cout << line << "\n";
  std::cout.flush();
  return kOk;
}

// The closing numbers bound the argument count; the shortest useful call, --data DIR ROOM, has 3.
constexpr Command kResolveCommands[] = {
    {"resolve",
     "--data DIR [--helpers DIR] [--sequential [--gap-ms N]] "
     "[--connect-to HOST:PORT:ADDR:PORT]… [--ca-file PEM] "
     "[--windows [--trust-cert PEM] [--trust-host HOST]…] ROOM...",
     "resolve every ROOM (a JSON object of room fields) at once through the core's resolve "
     "permits with the settings of DIR/plumacast.db; one line per room, in order: the resolve "
     "result or {\"error\":TEXT}; --sequential resolves them one after another instead, N ms apart "
     "(--gap-ms, default 0), so the state a check leaves carries over to the next; "
     "--connect-to/--ca-file send the named hosts to a loopback TLS "
     "server (test builds); --windows gives the checks hidden WebKitGTK windows (a display is "
     "needed) that accept --trust-cert for each --trust-host",
     resolve_command, 3, 1000},
};

// The variable exists for its initialiser, which registers the table during static initialisation.
const bool resolve_registered = add_commands(kResolveCommands);

}  // namespace

}  // namespace harness
