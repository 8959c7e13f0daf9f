#pragma once
// Where a product-event export goes and how a file gets there: beside the
// recording, under a name no other file has, written to a temporary file of
// its own and moved into place without ever replacing an existing file.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/recording.hpp"

namespace plumacast::product::exports {

// The folder of the first part's file, else of the first entry of the
// recording's parts list, else of its file_path; created with its parents.
base::Result<std::filesystem::path> output_folder(const model::Recording& recording,
                                                  const std::vector<model::RecordingPart>& parts);

// "{room}_{start}_商品讲解记录": the start in local time when it is an
// RFC 3339 time, else the raw text cleaned like the room part and kept to
// 40 bytes, so that every name of ours stays within 255 bytes.
std::string file_base_name(const model::Recording& recording);

// "{base}.{ext}" when nothing is there, else the first free "{base}_{n}.{ext}"
// for n = 2…9999, else "{base}_{uuid}.{ext}".
std::filesystem::path output_path(const std::filesystem::path& folder, std::string_view base,
                                  std::string_view ext);

// The system's text for an errno value; "" for 0.
std::string system_text(int error);

// Writes one export file. `write` fills the temporary file (it gets the
// open descriptor, the file's path and `failed`, which turns the cause of a
// failed write or save, the library's or the system's text, into this
// file's message); any other failure text is returned as it is.
// The data are flushed, then moved to a free name, the folder flushed;
// a name taken meanwhile moves on to the next number. On every failure our
// temporary file is removed. `write_failure` is the text of a failed write
// or flush ("{}" = the final path), followed by "：" and the cause.
// The final path is returned.
using WriteFailure = std::function<base::Error(std::string_view cause)>;
using FileWriter = std::function<base::Status(int fd, const std::filesystem::path& temp,
                                              const WriteFailure& failed)>;
base::Result<std::filesystem::path> place_file(const std::filesystem::path& folder,
                                               std::string_view base, std::string_view ext,
                                               std::string_view write_failure,
                                               const FileWriter& write);

}  // namespace plumacast::product::exports
