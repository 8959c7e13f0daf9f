#pragma once
// Records in the database that the short last segment (the tail) of a
// segmented MP3 recording was merged into the segment before it. Touches no
// files: the caller has already written the merged file.

#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store {

// `pattern` is the segmenter's output path (with its '%' placeholder) as the
// recording's parts list names it; `segments` are the files produced, the
// tail last. Refuses with a Chinese message, changing nothing, unless the
// database still describes exactly that tail; otherwise, in one transaction:
// the previous part takes the merged file and the tail's end, the tail part
// goes, the tail's product events lose their place, and the pattern in the
// parts list becomes the new segment list.
base::Status commit_mp3_tail_merge(Store& store, std::string_view recording_id,
                                   std::string_view pattern,
                                   const std::vector<std::string>& segments,
                                   std::string_view merged_path);

// The extension rule the merge checks: the text after the last dot of the
// last path component, none for a name without a dot or whose only dot is
// its first character.
bool has_mp3_extension(std::string_view path);

}  // namespace plumacast::store
