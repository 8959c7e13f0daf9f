#pragma once
// The per-user key that seals the login records on this machine.
//
// One key per user, chosen once, so that every record sealed stays
// readable whether or not a Secret Service answers at the time. A key file
// ("sealing/login-records.key" of the application data folder) is the key
// while it exists: it is made only when no service answers, and a service
// that answers later takes its key over (item of schema
// com.plumacast.desktop.Sealing, attribute purpose=login-records), after
// which the file is removed. A key in the service is noted in the folder
// ("sealing/key-in-service"), and a run without the service then has no key
// rather than make a second one. The key file is used only when it is a
// plain file of the user with mode 0600; anything else means no key, and
// nothing is replaced, so records sealed before stay readable once the
// cause is mended.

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
base::Result<SealingKey> sealing_key();

// The key file of an application data folder.
std::filesystem::path sealing_key_file(const std::filesystem::path& app_data);
// The note that the key of that folder's records lives in the service.
std::filesystem::path sealing_key_in_service_mark(const std::filesystem::path& app_data);

}  // namespace plumacast::os
