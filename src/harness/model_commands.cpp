// Model sub-commands: check settings and room records with standard tools
// (jq, python3 -m json.tool). Thin over the model's own readers and writers.

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness/commands.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/model/templates.hpp"

namespace harness {

namespace {

// Puts settings and room records through the model's readers and writers and prints the outcome as
// JSON on stdout. Commands on a single record take it from stdin; the one that joins two records
// takes two file names. Reading and parsing return results that are tested before the next step
// uses them, and the first error goes through failed, which gives the exit code. Settings leave
// through print_settings in all cases, so the writer's own refusal is reported too.
std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// A path that cannot be opened is an error that names it. Binary mode keeps the bytes as they are,
// line ends included.
plumacast::base::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return plumacast::base::fail(fmt::format("cannot read {}", path));
  std::stringstream bytes;
  // For an empty file this inserts nothing and sets the fail bit on the string stream; str() still
  // gives an empty text, which is then left to the parser.
  bytes << in.rdbuf();
  return bytes.str();
}

// Prints a record's JSON, or fails when the writer refused its text.
int print_settings(const plumacast::model::Settings& s) {
  std::string out;
  if (auto st = plumacast::model::settings_to_json(s, out); !st) return failed(st.error().message);
  fmt::print("{}\n", out);
  return kOk;
}

// The defaults pass through normalize_settings just as settings-read's input does, so the outputs
// of the two commands can be compared.
int settings_default_command(const std::vector<std::string>& args) {
  return print_settings(
      plumacast::model::normalize_settings(plumacast::model::default_settings(args[0])));
}

int settings_read_command(const std::vector<std::string>&) {
  auto settings = plumacast::model::settings_from_json(read_stdin());
  if (!settings) return failed(settings.error().message);
  // The move empties the parsed record, which is not used again after this line.
  return print_settings(plumacast::model::normalize_settings(std::move(*settings)));
}

int room_read_command(const std::vector<std::string>&) {
  auto room = plumacast::model::room_from_json(read_stdin());
  if (!room) return failed(room.error().message);
  fmt::print("{}\n", plumacast::model::room_to_json(*room));
  return kOk;
}

int templates_command(const std::vector<std::string>&) {
  fmt::print("{}\n", plumacast::base::json::to_string(plumacast::model::room_templates()));
  return kOk;
}

// Both files are read before either is parsed, so an unreadable ROOM.json is reported ahead of a
// syntax error in SETTINGS.json. The result is printed as effective_settings returns it, with no
// normalising step here.
int effective_command(const std::vector<std::string>& args) {
  auto settings_text = read_file(args[0]);
  if (!settings_text) return failed(settings_text.error().message);
  auto room_text = read_file(args[1]);
  if (!room_text) return failed(room_text.error().message);
  auto settings = plumacast::model::settings_from_json(*settings_text);
  if (!settings) return failed(settings.error().message);
  auto room = plumacast::model::room_from_json(*room_text);
  if (!room) return failed(room.error().message);
  return print_settings(plumacast::model::effective_settings(*settings, *room));
}

// The last two numbers of an entry are the least and the most arguments main accepts; commands
// that read stdin take none.
const Command kModelCommands[] = {
    {"settings-default", "DIR", "print the default settings for record folder DIR",
     settings_default_command, 1, 1},
    {"settings-read", "", "read settings JSON from stdin; print the normalised record",
     settings_read_command, 0, 0},
    {"room-read", "", "read a room JSON from stdin; print the record", room_read_command, 0, 0},
    {"templates", "", "print the recording templates", templates_command, 0, 0},
    {"effective", "SETTINGS.json ROOM.json", "print the settings that apply to the room",
     effective_command, 2, 2},
};

// The table has to stand above this line, since the constants of one source file are initialised
// from top to bottom.
const bool model_registered = add_commands(kModelCommands);

}  // namespace

}  // namespace harness
