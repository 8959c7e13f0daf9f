// Store sub-commands: open, fill and inspect a database file from a shell.

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness/commands.hpp"
#include "plumacast/model/backup.hpp"
#include "plumacast/model/event_log.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/rednote.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/backup_restore.hpp"
#include "plumacast/store/rooms.hpp"
#include "plumacast/store/store.hpp"

namespace harness {

namespace {

// The program stores its default recording folder in the settings at its
// first start; a database the harness opens without settings only needs a
// stable text for the defaults.
std::string default_record_dir(const std::filesystem::path& db) {
  // The folder sits beside the database: "/tmp/a/x.db" gives "/tmp/a/泰萨直播录屏". Only the text is
  // built here; no directory is created.
  return (db.parent_path() / "泰萨直播录屏").string();
}

// Commands that only read also open the database this way, so they too run the migration on the
// file they are given.
plumacast::base::Result<plumacast::store::Store> open_store(const std::string& db) {
  return plumacast::store::migrate_database(db, default_record_dir(db));
}

// Text from an argument, or from standard input for "-".
std::string text_argument(const std::string& arg) {
  if (arg != "-") return arg;
  // Reads to the end of input and keeps line breaks, including a trailing one.
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Succeeds only if the whole text is a number. "12x" leaves 12 in out and still returns false, so
// callers must test the result before using out. A minus sign, empty text or a value too large for
// 64 bits also fails.
bool parse_count(const std::string& text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Hands the store the resolver's own functions as callbacks, so adding a room identifies sources
// by the resolver's rules and the harness holds no copy of them.
plumacast::store::RoomIdentity real_identity() {
  return plumacast::store::RoomIdentity{
      .rednote_profile_user_id =
          [](std::string_view s) { return plumacast::resolve::rednote::profile_user_id(s); },
      .douyin_profile_account =
          [](std::string_view s) { return plumacast::resolve::douyin_profile_url(s); },
      .identity_key_for_source =
          [](std::string_view s) { return plumacast::resolve::identity_key_for_source(s); },
  };
}

int open_command(const std::vector<std::string>& args) {
  // A given RECORD_DIR replaces the folder that open_store would derive from the database path.
  auto s =
      args.size() > 1 ? plumacast::store::migrate_database(args[0], args[1]) : open_store(args[0]);
  if (!s) return failed(s.error().message);
  fmt::print("ok\n");
  return kOk;
}

// Optional arguments are read by position, so setting AUTO means giving all those before it. The
// database is opened first, so a bad AUTO is reported only after the file has been migrated.
int add_room_command(const std::vector<std::string>& args) {
  auto s = open_store(args[0]);
  if (!s) return failed(s.error().message);
  const std::string& source = args[1];
  const std::string name = args.size() > 2 ? args[2] : source;
  // The platform is detected from the source only when the argument is absent; an empty one is
  // passed on as given.
  const std::string platform =
      args.size() > 3 ? args[3] : plumacast::resolve::detect_platform(source);
  const std::string quality = args.size() > 4 ? args[4] : "";
  const std::string format = args.size() > 5 ? args[5] : "";
  bool auto_record = false;
  if (args.size() > 6) {
    if (args[6] != "0" && args[6] != "1") return failed("AUTO must be 0 or 1");
    auto_record = args[6] == "1";
  }
  auto added = plumacast::store::insert_room_if_absent(*s, real_identity(), name, source, platform,
                                                       quality, format, auto_record);
  if (!added) return failed(added.error().message);
  // A source already present is a normal outcome: it prints "exists" and returns kOk, so scripts
  // must read the text to tell the two apart.
  fmt::print("{}\n", *added ? "added" : "exists");
  return kOk;
}

int list_rooms_command(const std::vector<std::string>& args) {
  auto s = open_store(args[0]);
  if (!s) return failed(s.error().message);
  auto rooms = plumacast::store::list_rooms(*s);
  if (!rooms) return failed(rooms.error().message);
  for (const plumacast::model::Room& r : *rooms)
    fmt::print("{}\n", plumacast::model::room_to_json(r));
  return kOk;
}

int write_settings_command(const std::vector<std::string>& args) {
  // The settings are parsed before the database is opened, so malformed JSON fails without
  // creating or migrating the file.
  auto settings = plumacast::model::settings_from_json(text_argument(args[1]));
  if (!settings) return failed(settings.error().message);
  auto s = open_store(args[0]);
  if (!s) return failed(s.error().message);
  if (auto st = plumacast::store::write_settings(*s, *settings); !st)
    return failed(st.error().message);
  fmt::print("ok\n");
  return kOk;
}

int load_settings_command(const std::vector<std::string>& args) {
  auto s = open_store(args[0]);
  if (!s) return failed(s.error().message);
  auto settings = plumacast::store::load_settings(*s);
  if (!settings) return failed(settings.error().message);
  std::string out;
  plumacast::model::settings_to_json(*settings, out);
  fmt::print("{}\n", out);
  return kOk;
}

int log_events_command(const std::vector<std::string>& args) {
  std::uint64_t count = 0;
  // Checked before the database is opened, so a bad COUNT leaves the file alone.
  if (!parse_count(args[1], count)) return failed("COUNT must be a whole number");
  const std::string level = args.size() > 2 ? args[2] : "info";
  const std::string event = args.size() > 3 ? args[3] : "harness";
  const std::string message = args.size() > 4 ? args[4] : "event";
  auto s = open_store(args[0]);
  if (!s) return failed(s.error().message);
  // append_event_log is reached here through a locked SharedStore, so the opened store moves into
  // one. The lock is taken once and held for the whole loop, not per row.
  plumacast::store::SharedStore shared(std::move(*s));
  auto lock = shared.lock();
  // Counting from 1 puts the row's number in its text: COUNT 3 with MESSAGE "tick" writes "tick
  // 1", "tick 2" and "tick 3". COUNT 0 writes nothing and prints 0.
  for (std::uint64_t i = 1; i <= count; ++i) {
    auto st = plumacast::store::append_event_log(*lock, level, event, "", "",
                                                 fmt::format("{} {}", message, i), "");
    if (!st) return failed(st.error().message);
  }
  fmt::print("{}\n", count);
  return kOk;
}

int recent_events_command(const std::vector<std::string>& args) {
  // Stays at 500 when LIMIT is absent; a given LIMIT, 0 included, goes to the query unchanged.
  std::uint64_t limit = 500;
  if (args.size() > 1 && !parse_count(args[1], limit)) {
    return failed("LIMIT must be a whole number");
  }
  auto s = open_store(args[0]);
  if (!s) return failed(s.error().message);
  auto logs = plumacast::store::recent_event_logs(*s, limit);
  if (!logs) return failed(logs.error().message);
  for (const plumacast::model::EventLog& e : *logs) {
    // A fresh string and writer for each row keep every printed line a complete JSON value of its
    // own.
    std::string out;
    plumacast::base::json::Writer w(out);
    plumacast::model::write(w, e);
    fmt::print("{}\n", out);
  }
  return kOk;
}

// The backup is read and parsed in full before the database is opened, so an unreadable or
// malformed file ends the command with the database untouched.
int restore_backup_command(const std::vector<std::string>& args) {
  // Binary mode stops the library translating line endings, so the parser gets the bytes as
  // stored.
  std::ifstream in(args[1], std::ios::binary);
  if (!in) return failed(fmt::format("cannot read {}", args[1]));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto backup = plumacast::model::backup_from_json(bytes.str());
  if (!backup) return failed(backup.error().message);
  auto s = open_store(args[0]);
  if (!s) return failed(s.error().message);
  auto result = plumacast::store::restore_backup(*s, *backup);
  if (!result) return failed(result.error().message);
  fmt::print("{}\n", plumacast::model::backup_import_result_to_json(*result));
  return kOk;
}

// The closing numbers are the least and greatest argument counts. Handlers index their required
// arguments without a size test, so the least must cover them: log_events_command reads args[1] at
// once and therefore needs 2. Raise the greatest when a handler gains an optional argument.
const Command kStoreCommands[] = {
    {"store-open", "DB [RECORD_DIR]", "open (create, migrate) the database", open_command, 1, 2},
    {"store-add-room", "DB SOURCE [NAME [PLATFORM [QUALITY [FORMAT [AUTO]]]]]",
     "add a room unless one has the source; prints added or exists", add_room_command, 2, 7},
    {"store-list-rooms", "DB", "print every room as one JSON line, newest first",
     list_rooms_command, 1, 1},
    {"store-write-settings", "DB JSON|-", "store settings JSON (from stdin for -), normalised",
     write_settings_command, 2, 2},
    {"store-load-settings", "DB", "print the normalised settings JSON", load_settings_command, 1,
     1},
    {"store-log-events", "DB COUNT [LEVEL [EVENT [MESSAGE]]]",
     "append COUNT event-log rows (\"MESSAGE i\")", log_events_command, 2, 5},
    {"store-recent-events", "DB [LIMIT]", "print the newest event-log rows as JSON lines",
     recent_events_command, 1, 2},
    {"store-restore-backup", "DB FILE", "restore a backup file; prints the import result",
     restore_backup_command, 2, 2},
};

// Initialising this constant registers the table; its value is not read here.
const bool store_registered = add_commands(kStoreCommands);

}  // namespace

}  // namespace harness
