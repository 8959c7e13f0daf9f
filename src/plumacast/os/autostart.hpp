#pragma once
// Start at login on a freedesktop session: an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<app_id>.desktop (~/.config when the variable is
// unset or not absolute) that launches the program with its arguments.

#include <filesystem>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::os {

struct AutostartEntry {
  std::string app_id;  // names the file, and the icon of the entry
  std::string name;    // Name= of the entry
  std::filesystem::path executable;
  std::vector<std::string> args;  // e.g. {"--autostart"}
};

// The running program, from /proc/self/exe.
base::Result<std::filesystem::path> self_executable();

// The entry of this program with the launch argument "--autostart".
base::Result<AutostartEntry> program_autostart_entry(std::string app_id, std::string name);

base::Result<std::filesystem::path> autostart_file(const std::string& app_id);

// The Exec= value: each word quoted as desktop entries require.
base::Result<std::string> autostart_exec_line(const AutostartEntry& entry);

// True when the file exists, is not hidden or switched off, and launches
// exactly this entry's command (an entry of a moved program counts as off,
// so enabling writes it again).
base::Result<bool> autostart_enabled(const AutostartEntry& entry);

// Writes the entry through a temporary file and a rename, or removes it.
base::Status set_autostart(const AutostartEntry& entry, bool enabled);

}  // namespace plumacast::os
