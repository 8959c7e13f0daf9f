#pragma once
// Replacing the installed linkscout with the one an update manifest offers.
// The download is proven (size, executable header, digest) before it may
// run, then it must start like a linkscout, and the swap leaves no moment
// without a helper under the installed name.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/snapshot.hpp"

namespace plumacast::notify {

inline constexpr std::uint64_t kParserDownloadLimit = 209'715'200;

// A 64-bit little-endian x86-64 ELF header at the start of `bytes` (at
// least the 64 bytes of such a header).
bool is_x86_64_elf(std::string_view bytes);

// "<helper>.update" beside the installed helper.
std::filesystem::path parser_update_path(const std::filesystem::path& installed);
// "<helper>.previous-YYYYmmddHHMMSS" in local time; `attempt` 2, 3… adds
// "-2", "-3"… for a name already taken.
std::filesystem::path parser_backup_path(const std::filesystem::path& installed, std::time_t at,
                                         int attempt);

// Downloads the manifest's helper when it is newer than the installed one,
// proves it, swaps it in with a backup of the old file, records the version
// and keeps the new status; not newer: a fresh check, nothing downloaded.
base::Result<model::ParserStatus> update_parser(core::CoreState& core);

}  // namespace plumacast::notify
