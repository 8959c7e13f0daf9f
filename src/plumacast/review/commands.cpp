/*
 * Answers the transcript view's requests by calling the store, the job queue or the exporter and
 * writing the outcome as JSON text. The commands share one shape: take the store lock where the
 * database is needed, make the call, then pass its error on or serialise its value. Small helpers
 * write the configuration, single values and list pages, so pages from different store calls come
 * out alike.
 */
#include "plumacast/review/commands.hpp"

#include "plumacast/review/convert.hpp"
#include "plumacast/review/export.hpp"
#include "plumacast/review/gpu_runtime.hpp"
#include "plumacast/review/queue.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/review_store.hpp"

namespace plumacast::review {

namespace {

// The provider, model and mode are fixed texts, not fields of the configuration, so "mode" reads
// "CPU" even when gpu_installed is true.
std::string config_json(const ReviewConfig& c) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.member("configured", c.configured);
  w.member("test_model", c.test_model);
  w.member("reason", c.reason);
  w.member("remedy", c.remedy);
  w.member("provider", "本地离线识别");
  w.member("model", "Whisper Small · 中文识别");
  w.member("mode", "CPU");
  w.member("threads", c.threads);
  w.key("options");
  model::write(w, c.options);
  w.member("gpu_installed", c.gpu_installed);
  w.member("gpu_offered", c.gpu_offered);
  w.end_object();
  return out;
}

// The unqualified write call is resolved by the argument's type, so a type works here when its own
// namespace has a matching overload.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  base::json::Writer w(out);
  write(w, value);
  return out;
}

// One page of a list as the page reads it: {"items": [...], "total": n}.
template <class Items, class Total>
std::string items_page_json(const Items& items, Total total) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& item : items) model::write(w, item);
  w.end_array();
  w.member("total", total);
  w.end_object();
  return out;
}

}  // namespace

base::Result<std::string> review_config_command(core::CoreState& core) {
  // Asked before the store is locked, so other users of the database do not wait for it.
  const bool installed = gpu_installed(*core.app);
  auto db = core.store.lock();
  ReviewConfig config = build_config(*db, installed);
  // build_config is told only whether the GPU runtime is installed; whether it is offered is
  // filled in here, before serialising.
  config.gpu_offered = gpu::builtin().offered();
  return config_json(config);
}

base::Result<std::string> save_review_options_command(core::CoreState& core,
                                                      const model::Options& options) {
  // Checked before anything is written, so rejected options leave the saved ones as they were.
  if (auto st = validate_performance(options); !st) return base::fail(std::move(st.error()));
  std::string text;
  {
    base::json::Writer w(text);
    model::write(w, options);
  }
  {
    // This lock must end with the block, because review_config_command below locks the store
    // again.
    auto db = core.store.lock();
    if (auto st = store::set_app_state(*db, "review_compute_options", text); !st) {
      return base::fail(std::move(st.error()));
    }
  }
  // Answers with the configuration rebuilt from the store rather than an echo of the input, so the
  // view shows what is now in force.
  return review_config_command(core);
}

base::Result<std::string> review_runtime_command(core::CoreState& core) {
  auto s = core::runtime_status(core.review);
  // Reads the live state in core.review and takes no store lock here. Without a status the answer
  // is the JSON value null, which is not an error.
  if (!s) return std::string("null");
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.member("job_id", s->job_id);
  w.member("elapsed_ms", s->elapsed_ms);
  w.member("processed_ms", s->processed_ms);
  w.member("total_ms", s->total_ms);
  w.member("backend", s->backend);
  w.member("threads", s->threads);
  w.member("fallback", s->fallback);
  w.end_object();
  return out;
}

base::Result<std::string> list_review_jobs_command(core::CoreState& core, std::uint32_t offset,
                                                   const std::optional<std::string>& recording_id) {
  // Held until the function returns, so the page is also serialised under the lock.
  auto db = core.store.lock();
  auto page = store::list_jobs(*db, offset, recording_id);
  if (!page) return base::fail(std::move(page.error()));
  return to_json(*page);
}

base::Result<std::string> get_review_segments_command(core::CoreState& core,
                                                      std::string_view job_id, std::uint32_t offset,
                                                      std::string_view keyword) {
  // The keyword is expanded into search terms before the lock is taken, and a failure here ends
  // the request without touching the database.
  auto terms = search_variants(keyword);
  if (!terms) return base::fail(std::move(terms.error()));
  // The error is only a placeholder that the block below overwrites; declaring the page out here
  // lets it outlive the lock.
  base::Result<store::Page<store::ReviewSegment>> page = base::fail("");
  {
    auto db = core.store.lock();
    page = store::search_segments(*db, job_id, offset, *terms);
  }
  if (!page) return base::fail(std::move(page.error()));
  // Runs after the lock is released and changes only this page, not the stored text. One segment
  // that fails to convert fails the whole request.
  for (auto& seg : page->items) {
    auto simplified = to_simplified(seg.text);
    if (!simplified) return base::fail(std::move(simplified.error()));
    seg.text = std::move(*simplified);
  }
  return to_json(*page);
}

base::Result<std::string> get_review_recording_command(core::CoreState& core,
                                                       std::string_view recording_id) {
  auto db = core.store.lock();
  auto rec = store::get_recording(*db, recording_id);
  // Only the missing row gets a message of its own; other database errors pass through unchanged.
  if (!rec)
    return base::fail(store::is_no_row(rec.error()) ? base::Error{"录像记录不存在"} : rec.error());
  std::string out;
  base::json::Writer w(out);
  model::write(w, *rec);
  return out;
}

base::Result<std::string> list_review_recordings_command(core::CoreState& core,
                                                         std::string_view room_id,
                                                         std::uint32_t offset) {
  auto db = core.store.lock();
  auto page = store::list_review_recordings(*db, room_id, offset);
  if (!page) return base::fail(std::move(page.error()));
  // This page type calls its list recordings, while the product events page calls it items.
  // Passing list and total separately gives both the same JSON shape.
  return items_page_json(page->recordings, page->total);
}

base::Result<std::string> get_review_product_events_command(core::CoreState& core,
                                                            std::string_view recording_id,
                                                            std::string_view path,
                                                            std::uint32_t offset) {
  auto db = core.store.lock();
  auto page = store::product_events_for_file(*db, recording_id, path, offset);
  if (!page) return base::fail(std::move(page.error()));
  return items_page_json(page->items, page->total);
}

base::Result<std::string> cancel_review_command(core::CoreState& core, std::string_view job_id) {
  // Success carries no data, so the answer is the JSON value null.
  if (auto st = cancel_job(core, job_id); !st) return base::fail(std::move(st.error()));
  return std::string("null");
}

// Takes the shared pointer, not a reference as the other commands do, so that start_review can
// share ownership of the state.
base::Result<std::string> start_review_command(const std::shared_ptr<core::CoreState>& core,
                                               std::string_view recording_id,
                                               std::string_view path) {
  auto id = start_review(core, recording_id, path);
  if (!id) return base::fail(std::move(id.error()));
  std::string out;
  base::json::Writer w(out);
  // Written as a JSON string, quotes and escapes included: an id abc is answered as "abc".
  w.string(*id);
  return out;
}

base::Result<std::string> export_review_command(core::CoreState& core, std::string_view job_id,
                                                std::string_view format) {
  auto chosen = export_review(core, job_id, format);
  if (!chosen) return base::fail(std::move(chosen.error()));
  // Two layers are told apart here: a failed result is an error, while a successful but empty one
  // is answered as null.
  if (!*chosen) return std::string("null");
  std::string out;
  base::json::Writer w(out);
  w.string(**chosen);
  return out;
}

}  // namespace plumacast::review
