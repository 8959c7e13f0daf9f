#pragma once
// The compatibility copy: every MP4 of run.files whose codecs are not plain
// H.264 (Baseline/Main/Extended/High) and AAC is converted, one conversion
// at a time in the whole program, verified, and then replaces its source in
// place (source unchanged meanwhile, same kinds of tracks) or is kept beside
// it. A failed conversion never touches the source.

#include <cstdint>

#include "plumacast/finish/finish_run.hpp"
#include "plumacast/finish/mp4_boxes.hpp"

namespace plumacast::finish {

// The codec rule on one container summary.
bool needs_compat_conversion(const Mp4BoxSummary& summary);
bool compat_output_accepted(const Mp4BoxSummary& summary);

// The free bytes a conversion of a `source_size` file needs: 2 × size +
// 100 MiB + the reserve of `min_free_space_gb` (negative: 0), saturating.
std::uint64_t compat_space_needed(std::uint64_t source_size, double min_free_space_gb);

// May replace entries of run.files by their converted copies; failures go to
// run.compat_notes and set run.compat_failed. Blocks; never fails.
void make_compat_copies(const FinishContext& ctx, FinishRun& run);

}  // namespace plumacast::finish
