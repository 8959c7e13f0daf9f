/*
 * Judges whether a converted file kept its source's timing by comparing distances within each
 * file, not absolute times. compare_track_timelines gives the verdict, run_timeline_comparison
 * runs it on a pool with a time limit, and compare_timelines reduces it to a status that succeeds
 * only for an unchanged timeline. sync_report stands apart and describes a single file in words.
 */
#include "plumacast/finish/timeline_compare.hpp"

#include <cmath>
#include <exception>

#include <fmt/format.h>

namespace plumacast::finish {
namespace {

// The limits are exclusive: a length that differs by exactly 500 ms still holds.
constexpr double kLengthThresholdMs = 500;
constexpr double kMiddleThresholdMs = 250;
constexpr double kOffsetThresholdMs = 250;
constexpr double kLeadThresholdMs = 250;

bool has_mp4_name(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  if (ext.size() != 4) return false;
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".mp4";
}

// Changed's message for one kind of track, or empty when it holds.
std::string compare_track(const std::optional<TrackTimeline>& s,
                          const std::optional<TrackTimeline>& o) {
  if (s.has_value() != o.has_value()) return "转换前后音视频时间轴轨道不同，原片保留";
  // Both files lack this kind of track, which is no change.
  if (!s) return {};
  // Lengths are compared, so a shift of the whole track passes: 0 to 10000 ms and 200 to 10200 ms
  // are equal here.
  if (std::abs((s->end_ms - s->start_ms) - (o->end_ms - o->start_ms)) > kLengthThresholdMs)
    return "转换前后单轨时长改变，原片保留";
  // The middle is compared only for equal sample counts, since otherwise the middle index would
  // name another sample. It finds timing that moved inside a track whose length stayed the same.
  if (s->sample_count == o->sample_count &&
      std::abs((s->middle_ms - s->start_ms) - (o->middle_ms - o->start_ms)) > kMiddleThresholdMs)
    return "转换前后中间时间轴改变，原片保留";
  return {};
}

}  // namespace

TimelineVerdict compare_track_timelines(const std::filesystem::path& source,
                                        const std::filesystem::path& output) {
  if (!has_mp4_name(source) || !has_mp4_name(output))
    return TimelineUndecided{"非 MP4 时间轴暂不自动判定"};
  auto s = read_track_timelines(source);
  auto o = read_track_timelines(output);
  // An unreadable timeline proves no change, so it leaves the verdict undecided.
  if (!s) return TimelineUndecided{s.error().message};
  if (!o) return TimelineUndecided{o.error().message};
  if (auto m = compare_track(s->video, o->video); !m.empty()) return TimelineChanged{m};
  if (auto m = compare_track(s->audio, o->audio); !m.empty()) return TimelineChanged{m};
  if (s->video && s->audio && o->video && o->audio) {
    // Takes the audio's lead or lag in the source and in the output. With +20 and +300 ms the
    // difference is 280, above 250, so the sync has changed.
    auto offsets = [](double a, double b) -> TimelineVerdict {
      if (std::abs(a - b) > kOffsetThresholdMs)
        return TimelineChanged{
            fmt::format("转换改变了音视频相对时间（{:+.0f}/{:+.0f} ms），原片保留", a, b)};
      return TimelineSame{};
    };
    auto start =
        offsets(s->audio->start_ms - s->video->start_ms, o->audio->start_ms - o->video->start_ms);
    if (!std::holds_alternative<TimelineSame>(start)) return start;
    // Needed besides the length test: if the video grows by 200 ms and the audio shrinks by 200
    // ms, each track passes alone, yet their ends drift apart by 400 ms.
    auto end = offsets(s->audio->end_ms - s->video->end_ms, o->audio->end_ms - o->video->end_ms);
    if (!std::holds_alternative<TimelineSame>(end)) return end;
  }
  return TimelineSame{};
}

std::string sync_report(const TrackTimelines& t) {
  if (!t.video || !t.audio) return "单轨文件，无法评估音画同步";
  // Positive means that the audio comes later than the video. A d_end of -400 therefore reports
  // the audio as about 400 ms short at the tail.
  double d_start = t.audio->start_ms - t.video->start_ms;
  double d_mid = t.audio->middle_ms - t.video->middle_ms;
  double d_end = t.audio->end_ms - t.video->end_ms;
  std::string lead;
  if (std::abs(d_end) > kLeadThresholdMs)
    lead =
        "；" + fmt::format(
                   "{}尾部比另一轨短约 {:.0f} ms；可能存在停止边界或源流缺失，不自动裁剪或移动音轨",
                   d_end < 0 ? "音频" : "视频", std::abs(d_end));
  return fmt::format(
      "音频相对视频：起点 {:+.0f} ms，中间索引 {:+.0f} ms，终点 {:+.0f} ms；最大样本间隔：视频 "
      "{:.0f} "
      "ms，音频 {:.0f} ms。仅检查时间轴，不代表口型识别{}",
      d_start, d_mid, d_end, t.video->max_sample_duration_ms, t.audio->max_sample_duration_ms,
      lead);
}

}  // namespace plumacast::finish

namespace plumacast::finish {

using finish::TimelineVerdict;

TimelineVerdict run_timeline_comparison(os::BlockingPool& pool, const std::filesystem::path& source,
                                        const std::filesystem::path& output, std::stop_token stop,
                                        std::chrono::seconds timeout) {
  // The paths are captured by value because the task may still be running after this function has
  // returned on a timeout or a stop.
  auto future =
      pool.submit([source, output] { return finish::compare_track_timelines(source, output); });
  try {
    auto verdict = future.get_for(timeout, stop);
    if (verdict) return std::move(*verdict);
    switch (verdict.error()) {
      case os::FutureError::timed_out:
        return finish::TimelineUndecided{"时间轴比较超时"};
      case os::FutureError::stopped:
        return finish::TimelineUndecided{"时间轴比较已取消"};
      case os::FutureError::abandoned:
        break;
    }
    // Reached for an abandoned task. As with the exceptions caught below, the outcome is
    // undecided, never "same".
    return finish::TimelineUndecided{"时间轴比较任务意外结束"};
  } catch (const std::exception& e) {
    return finish::TimelineUndecided{e.what()};
  } catch (...) {
    return finish::TimelineUndecided{"时间轴比较任务意外结束"};
  }
}

base::Status compare_timelines(os::BlockingPool& pool, const std::filesystem::path& source,
                               const std::filesystem::path& output, std::stop_token stop,
                               std::chrono::seconds timeout) {
  auto verdict = run_timeline_comparison(pool, source, output, std::move(stop), timeout);
  if (auto* changed = std::get_if<finish::TimelineChanged>(&verdict))
    return base::fail(changed->message);
  // Undecided fails just like changed, so a caller that goes by the status keeps the original
  // whenever the comparison could not be completed.
  if (auto* undecided = std::get_if<finish::TimelineUndecided>(&verdict))
    return base::fail(fmt::format("时间轴无法安全比较，原片保留：{}", undecided->reason));
  return {};
}

}  // namespace plumacast::finish
