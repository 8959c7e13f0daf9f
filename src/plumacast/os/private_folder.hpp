#pragma once
// The application data folder holds the database with the proxy password
// and the webhook keys: only its owner may enter it.

#include <filesystem>

#include "plumacast/base/error.hpp"

namespace plumacast::os {

// Creates `folder` (and its parents) and sets it to mode 0700, also when it
// exists already. The error text names the folder.
base::Status make_private_folder(const std::filesystem::path& folder);

}  // namespace plumacast::os
