// Media sub-commands: the MP4 readers and checks of the finishing steps run
// on files from a shell, each answer printed as JSON.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "harness/commands.hpp"
#include "plumacast/finish/integrity.hpp"
#include "plumacast/finish/media_timeline.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/finish/timeline_compare.hpp"

namespace harness {

// finish_step_commands.cpp
int run_media_step(const std::vector<std::string>& args);

// The ffmpeg of PATH, or the one PLUMACAST_FFMPEG names.
std::string ffmpeg_program() {
  // A variable that is set but empty counts as unset; passing its value on would name no program
  // at all.
  const char* set = std::getenv("PLUMACAST_FFMPEG");
  return set != nullptr && *set != '\0' ? set : "ffmpeg";
}

namespace {

using nlohmann::ordered_json;

// A missing value becomes null, so the key stays in the output and a reader can tell "not there"
// from an empty text.
ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// A failed read adds "error" and ends the object early, so the keys below appear all together or
// not at all.
ordered_json boxes_json(const std::string& file) {
  ordered_json j{{"file", file}};
  auto r = plumacast::finish::check_mp4_boxes(file);
  if (!r) {
    j["error"] = r.error().message;
    return j;
  }
  j["video_codec"] = optional_text(r->video_codec);
  j["audio_codec"] = optional_text(r->audio_codec);
  j["duration_secs"] = r->duration_secs;
  j["has_avc_config"] = r->has_avc_config;
  j["avc_profile"] = r->avc_profile;
  j["fragmented"] = r->fragmented;
  j["has_media_data"] = r->has_media_data;
  j["has_movie_index"] = r->has_movie_index;
  j["fragments_closed"] = r->fragments_closed;
  return j;
}

// A track that is not there gives null and not an object of zeros, since 0 ms is a possible start
// time.
ordered_json track_json(const std::optional<plumacast::finish::TrackTimeline>& t) {
  if (!t) return nullptr;
  return ordered_json{{"start_ms", t->start_ms},
                      {"middle_ms", t->middle_ms},
                      {"end_ms", t->end_ms},
                      {"sample_count", t->sample_count},
                      {"max_sample_duration_ms", t->max_sample_duration_ms}};
}

// One call reads both tracks, so a single error stands for the whole file, while a missing track
// still leaves the other one readable.
ordered_json timelines_json(const std::string& file) {
  ordered_json j{{"file", file}};
  auto r = plumacast::finish::read_track_timelines(file);
  if (!r) {
    j["error"] = r.error().message;
    return j;
  }
  j["video"] = track_json(r->video);
  j["audio"] = track_json(r->audio);
  return j;
}

// Takes the same timelines as timelines_json, but hands both tracks together to sync_report and
// passes on its answer instead of the numbers.
ordered_json report_json(const std::string& file) {
  ordered_json j{{"file", file}};
  auto r = plumacast::finish::read_track_timelines(file);
  if (!r) {
    j["error"] = r.error().message;
    return j;
  }
  j["report"] = plumacast::finish::sync_report(*r);
  return j;
}

// The variant holds one alternative at a time, so one branch at most fills in the verdict.
// Undecided brings a reason and Changed a message; Same has nothing to add. A new alternative in
// the variant would need a branch here, or its object would carry no verdict.
ordered_json compare_json(const std::string& source, const std::string& output) {
  ordered_json j{{"source", source}, {"output", output}};
  auto v = plumacast::finish::compare_track_timelines(source, output);
  if (std::holds_alternative<plumacast::finish::TimelineSame>(v)) j["verdict"] = "Same";
  if (auto* u = std::get_if<plumacast::finish::TimelineUndecided>(&v)) {
    j["verdict"] = "Undecided";
    j["reason"] = u->reason;
  }
  if (auto* c = std::get_if<plumacast::finish::TimelineChanged>(&v)) {
    j["verdict"] = "Changed";
    j["message"] = c->message;
  }
  return j;
}

// "ok" is written in both cases, and "error" joins it only when the check failed.
ordered_json integrity_json(const std::string& file) {
  ordered_json j{{"file", file}};
  auto r = plumacast::finish::check_integrity(ffmpeg_program(), file);
  j["ok"] = r.has_value();
  if (!r) j["error"] = r.error().message;
  return j;
}

// This duration comes from probe_duration with the ffmpeg program, the one in boxes_json from
// check_mp4_boxes, so the two need not agree for a file.
ordered_json duration_json(const std::string& file) {
  ordered_json j{{"file", file}};
  auto r = plumacast::finish::probe_duration(ffmpeg_program(), file);
  if (r)
    j["duration_secs"] = *r;
  else
    j["error"] = r.error().message;
  return j;
}

// The command table asks for at least two arguments, which is why args[0] can be read unchecked. A
// file that fails does not change the exit code: its object holds the error and the files after it
// are still read.
int run_media(const std::vector<std::string>& args) {
  const std::string& what = args[0];
  // These two take args whole, options included, so they must leave before the remaining words are
  // treated as file names.
  if (what == "repair" || what == "compat") return run_media_step(args);
  std::vector<std::string> files(args.begin() + 1, args.end());
  ordered_json out = ordered_json::array();
  if (what == "compare") {
    // An odd count is refused before a file is opened, because files[i + 1] would run past the end
    // on the last round. With four names, i = 0 compares files 0 and 1, and i = 2 compares files 2
    // and 3.
    if (files.size() % 2 != 0) return failed("compare takes pairs: SOURCE OUTPUT …");
    for (std::size_t i = 0; i < files.size(); i += 2)
      out.push_back(compare_json(files[i], files[i + 1]));
  } else {
    ordered_json (*one)(const std::string&) = nullptr;
    if (what == "boxes") one = boxes_json;
    if (what == "timelines") one = timelines_json;
    if (what == "report") one = report_json;
    if (what == "integrity") one = integrity_json;
    if (what == "duration") one = duration_json;
    // The pointer is still null when none of the names matched, so a misspelt command ends before
    // it reads a file or prints JSON.
    if (one == nullptr) {
      fmt::print(stderr, "unknown media command: {}\n", what);
      return kUsage;
    }
    for (const auto& f : files) out.push_back(one(f));
  }
  // File names and messages may hold bytes that are not valid UTF-8. With "replace" dump writes
  // the replacement character for them; its strict default would throw and lose the whole answer.
  fmt::print("{}\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  return kOk;
}

constexpr Command kMediaCommands[] = {
    {"media",
     "boxes|timelines|report|compare|integrity|duration FILE… | repair|compat --data DIR FILE…",
     "MP4 structure, track timelines, audio/video report or timeline comparison (pairs) as JSON; "
     "or the repair or compatibility step on DIR's database",
     run_media, 2, 10000},
};

// Initialising this constant is what makes the call, before main runs. Its value, always true, has
// no further use.
const bool media_registered = add_commands(kMediaCommands);

}  // namespace

}  // namespace harness
