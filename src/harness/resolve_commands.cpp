// Stream resolution from a shell: rooms resolved through the core's resolve
// permits with the database's settings, as the running program resolves
// them. Test-only.

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "harness/commands.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/resolve_slot.hpp"
#include "plumacast/logins/windows/taobao_session.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/templates.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::harness {

namespace {

class ResolveApp : public core::AppHandle {
 public:
  explicit ResolveApp(std::filesystem::path data) : data_(std::move(data)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return data_; }

 private:
  std::filesystem::path data_;
};

// The given members over a room with every field at its default.
Result<model::Room> room_argument(const std::string& text) {
  auto given = json::parse(text, json::Repeats::last_wins);
  if (!given) return fail(given.error());
  if (!given->is_object()) return fail("ROOM must be a JSON object");
  auto merged = json::parse(model::room_to_json(model::Room{}), json::Repeats::last_wins);
  for (const auto& [key, value] : given->items()) (*merged)[key] = value;
  return model::room_from_json(*merged);
}

std::string error_line(std::string_view text) {
  return "{\"error\":" + json::to_string(std::string(text)) + "}";
}

int resolve_command(const std::vector<std::string>& args) {
  std::size_t i = 0;
  std::optional<std::filesystem::path> data, helpers;
  while (i + 1 < args.size() && (args[i] == "--data" || args[i] == "--helpers")) {
    (args[i] == "--data" ? data : helpers) = args[i + 1];
    i += 2;
  }
  if (!data) return failed("expected --data DIR [--helpers DIR] ROOM...");
  if (i == args.size()) return failed("expected at least one ROOM");
  std::error_code ec;
  std::filesystem::create_directories(*data / "recordings", ec);
  if (ec) return failed(fmt::format("cannot create {}: {}", data->string(), ec.message()));
  auto opened = store::migrate_database(*data / "plumacast.db", (*data / "recordings").string());
  if (!opened) return failed(opened.error().message);
  auto app = std::make_shared<ResolveApp>(*data);
  auto core = core::new_core_state(app, std::move(*opened));
  model::Settings global;
  {
    auto db = core->store.lock();
    auto loaded = store::load_settings(db.get());
    if (!loaded) return failed(loaded.error().message);
    global = std::move(*loaded);
  }
  if (helpers) sidecar::set_lookup_base(*helpers);
  sites::install_site_checks(core);
  taobao_login::install_session_checks(core);

  const std::size_t count = args.size() - i;
  std::vector<std::string> lines(count);
  {
    std::vector<std::jthread> runs;
    for (std::size_t n = 0; n < count; ++n) {
      runs.emplace_back([&, n] {
        auto room = room_argument(args[i + n]);
        if (!room) {
          lines[n] = error_line(room.error().message);
          return;
        }
        auto r = platform::resolve_live_in_slot(*core, *app, *room,
                                                model::effective_settings(global, *room));
        lines[n] = r ? model::resolve_result_to_json(std::move(*r)) : error_line(r.error().message);
      });
    }
  }
  for (const std::string& line : lines) std::cout << line << "\n";
  std::cout.flush();
  return kOk;
}

constexpr Command kCommands[] = {
    {"resolve", "--data DIR [--helpers DIR] ROOM...",
     "resolve every ROOM (a JSON object of room fields) at once through the core's resolve "
     "permits with the settings of DIR/plumacast.db; one line per room, in order: the resolve "
     "result or {\"error\":TEXT}",
     resolve_command, 3, 1000},
};

const bool registered = add_commands(kCommands);

}  // namespace

}  // namespace plumacast::harness
