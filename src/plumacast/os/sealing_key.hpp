#pragma once
// The per-user key that seals the login records on this machine.
//
// It is looked up in the Secret Service (item of schema
// com.plumacast.desktop.Sealing, attribute purpose=login-records) when a
// service answers, else in "sealing/login-records.key" of the application
// data folder. A key is made only when neither holds one, in the service
// when it answers. The key file is used only when it is a plain file of the
// user with mode 0600; anything else means no key, and nothing is replaced,
// so records sealed before stay readable once the cause is mended.

#include <array>
#include <cstdint>
#include <filesystem>

#include "plumacast/base/error.hpp"

namespace plumacast::os {

using SealingKey = std::array<std::uint8_t, 32>;

// Sets the application data folder whose "sealing" folder holds the key
// file when no Secret Service answers. Until it is set there is no key file.
void set_sealing_key_folder(const std::filesystem::path& app_data);

// The key, made when none exists yet. The error text is for logs only; the
// callers show their own protection-unavailable text.
Result<SealingKey> sealing_key();

// The key file of an application data folder.
std::filesystem::path sealing_key_file(const std::filesystem::path& app_data);

}  // namespace plumacast::os
