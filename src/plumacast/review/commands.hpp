/*
 * Forms the boundary between the transcript view and the review code: callers pass the application
 * state and plain arguments, and get back finished text or an error. Long lists are read page by
 * page through an offset. Where there is nothing to report, the text is the JSON value null, so
 * callers must expect it beside objects and strings.
 */
#pragma once
// The command bodies of the transcript view; each answers JSON text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/review_options.hpp"

namespace plumacast::review {

base::Result<std::string> review_config_command(core::CoreState& core);
// Invalid options are refused and nothing is saved. On success the answer is the same object that
// review_config_command gives.
base::Result<std::string> save_review_options_command(core::CoreState& core,
                                                      const model::Options& options);
// Answers null when there is no runtime status.
base::Result<std::string> review_runtime_command(core::CoreState& core);
base::Result<std::string> list_review_jobs_command(core::CoreState& core, std::uint32_t offset,
                                                   const std::optional<std::string>& recording_id);
// The text in the answer is converted by to_simplified, so it can differ from what is stored.
base::Result<std::string> get_review_segments_command(core::CoreState& core,
                                                      std::string_view job_id, std::uint32_t offset,
                                                      std::string_view keyword);
base::Result<std::string> get_review_recording_command(core::CoreState& core,
                                                       std::string_view recording_id);
base::Result<std::string> list_review_recordings_command(core::CoreState& core,
                                                         std::string_view room_id,
                                                         std::uint32_t offset);
base::Result<std::string> get_review_product_events_command(core::CoreState& core,
                                                            std::string_view recording_id,
                                                            std::string_view path,
                                                            std::uint32_t offset);
base::Result<std::string> cancel_review_command(core::CoreState& core, std::string_view job_id);
// Answers the job's id as a JSON string.
base::Result<std::string> start_review_command(const std::shared_ptr<core::CoreState>& core,
                                               std::string_view recording_id,
                                               std::string_view path);
// Answers a JSON string, or null when the export succeeds without a value.
base::Result<std::string> export_review_command(core::CoreState& core, std::string_view job_id,
                                                std::string_view format);

}  // namespace plumacast::review
