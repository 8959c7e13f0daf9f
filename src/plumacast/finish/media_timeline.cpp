/*
 * Works out from an MP4's index, in milliseconds, when its video and audio tracks start, reach
 * their middle sample and end. read_track_timelines finds moov and hands each trak to read_track,
 * which loads the timing tables, reads the edit list and feeds a SampleWalk. Fragments are gone
 * through twice, first only to count, because the walk must know the total before it can pick the
 * middle sample. Media data is stepped over, and sizes and counts are bounded, so a damaged index
 * ends in an error instead of a huge read. Layouts with more than one plausible reading are
 * refused.
 */
#include "plumacast/finish/media_timeline.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace plumacast::finish {
namespace {

using finish::Mp4File;
using finish::read_be32;
using finish::read_be64;

// The largest payload a time table may have: 8 leading bytes plus 8 for each of 200'000 entries.
// It has to grow together with kMaxTableEntries.
constexpr std::uint64_t kMaxRead = 1'600'008;
constexpr int kMaxTopLevelBoxes = 200'000;
constexpr std::size_t kMaxChildren = 128;
// Counts every trak in moov, including those of kinds that read_track later skips.
constexpr std::size_t kMaxTracks = 8;
constexpr std::uint32_t kMaxTableEntries = 200'000;
constexpr std::uint32_t kMaxEdits = 8;

using i128 = __int128;

// The box walkers refuse a size smaller than its header, so end is never below start and the
// subtraction cannot wrap.
base::Result<std::vector<unsigned char>> payload_of(Mp4File& file, const BoxRef& box) {
  return read_exact_at(file, box.start, box.end - box.start);
}

// Serves both mvhd and mdhd, which put the timescale at the same place: after 4 bytes of version
// and flags and two times of 4 bytes (4 + 8 = 12) or, in version 1, of 8 bytes (4 + 16 = 20).
base::Result<std::uint32_t> timescale_of(Mp4File& file, const BoxRef& box) {
  auto p = payload_of(file, box);
  if (!p) return base::fail(p.error());
  if (p->empty()) return base::fail("时基版本不支持");
  std::size_t at = 0;
  if ((*p)[0] == 0) {
    at = 12;
  } else if ((*p)[0] == 1) {
    at = 20;
  } else {
    return base::fail("时基版本不支持");
  }
  if (p->size() < at + 4) return base::fail("时间轴字段不完整");
  std::uint32_t ts = read_be32(p->data() + at);
  // Later code divides by this value, so zero has to stop here.
  if (ts == 0) return base::fail("时间轴时基为零");
  return ts;
}

// Reads stts, or ctts when `composition` is set, as pairs of sample count and value. The payload
// must match its count exactly: 3 entries need 8 + 24 = 32 bytes. An empty table passes only with
// `allow_empty`, for fragmented files whose samples may all lie in the moofs.
base::Result<TimeTable> read_table(Mp4File& file, const BoxRef& box, bool composition,
                                   bool allow_empty) {
  auto p = payload_of(file, box);
  if (!p) return base::fail(p.error());
  if (p->size() < 8 || (*p)[0] > (composition ? 1 : 0)) return base::fail("时间轴表版本不支持");
  std::uint32_t count = read_be32(p->data() + 4);
  bool count_ok = (count > 0 || allow_empty) && count <= kMaxTableEntries;
  if (!count_ok || p->size() != 8 + 8 * std::uint64_t{count})
    return base::fail("时间轴条目数量不完整或超过扫描上限");
  bool signed_offsets = (*p)[0] == 1;
  TimeTable table;
  table.reserve(count);
  for (std::uint32_t e = 0; e < count; ++e) {
    const unsigned char* q = p->data() + 8 + 8 * std::size_t{e};
    std::uint32_t n = read_be32(q);
    std::uint32_t raw = read_be32(q + 4);
    // A zero composition offset is ordinary, but a zero count or a zero decoding duration is taken
    // as damage.
    if (n == 0 || (!composition && raw == 0)) return base::fail("时间轴样本数量或时长为零");
    // Version 1 makes the offsets signed: the raw value 0xFFFFFC00 is then -1024, and 4294966272
    // in version 0.
    std::int64_t value =
        signed_offsets ? std::int64_t{static_cast<std::int32_t>(raw)} : std::int64_t{raw};
    table.emplace_back(n, value);
  }
  return table;
}

base::Result<std::uint64_t> sample_sum(const TimeTable& table) {
  std::uint64_t n = 0;
  for (const auto& [count, value] : table) {
    if (n > std::numeric_limits<std::uint64_t>::max() - count) return base::fail("时间轴样本溢出");
    n += count;
  }
  return n;
}

// The presentation extent of a track, fed run by run in decoding order.
class SampleWalk {
 public:
  // `total` must cover the samples of moov and of all fragments. The middle is index total / 2
  // counted from 0, so index 2 for 4 samples and for 5.
  explicit SampleWalk(std::uint64_t total) : middle_index_(total / 2) {}

  // Takes k samples of duration d and composition offset o without looping over them: inside a run
  // the presentation times rise by d, so its first sample is the earliest and p + k * d the
  // latest. From decoding time 3000, with k 4, d 1000 and o 500, the run spans 3500 to 7500 and
  // the next one decodes at 7000.
  base::Status run(std::uint64_t k, std::uint32_t d, std::int64_t o) {
    i128 p = i128{decode_} + o;
    // `any_` lets the first run set both ends; compared with the initial 0, a track that begins
    // later would seem to start at 0.
    if (!any_ || p < earliest_) earliest_ = p;
    i128 end = p + i128{k} * d;
    if (!any_ || end > latest_) latest_ = end;
    any_ = true;
    // The first test keeps the unsigned subtraction from wrapping. With middle index 5, a run of 3
    // starting at index 4 holds it, at p + d.
    if (middle_index_ >= index_ && middle_index_ - index_ < k)
      middle_ = p + i128{d} * (middle_index_ - index_);
    // The product of a large count and a 32-bit duration can exceed a signed 64-bit value, so it
    // is formed in 128 bits and checked before it is stored.
    i128 next = i128{decode_} + i128{k} * d;
    if (next > std::numeric_limits<std::int64_t>::max()) return base::fail("时间轴跨度异常");
    decode_ = static_cast<std::int64_t>(next);
    max_duration_ = std::max(max_duration_, d);
    index_ += k;
    return {};
  }
  // A fragment's own decoding time.
  base::Status restart_at(std::uint64_t decode_time) {
    // `decode_` is signed, so larger times are refused. `index_` is left alone: the middle is
    // counted over the whole track, whatever the jump in time.
    if (decode_time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return base::fail("时间轴跨度异常");
    decode_ = static_cast<std::int64_t>(decode_time);
    return {};
  }

  // In units of the track's own timescale and before any edit list is applied; meaningful only
  // after a first run.
  i128 earliest_ = 0, latest_ = 0, middle_ = 0;
  std::uint32_t max_duration_ = 0;

 private:
  std::uint64_t middle_index_;
  // Samples fed so far, which is also the index of the next one.
  std::uint64_t index_ = 0;
  // Decoding time of the next sample.
  std::int64_t decode_ = 0;
  bool any_ = false;
};

// Merges the two run lists so that each step covers the longest stretch with one duration and one
// offset. An stts of (5, 1000) with a ctts of (2, 0) and (3, 500) gives runs of 2 and 3 samples.
// The sums must be equal, which read_track checks first, so both lists end together.
base::Status walk_tables(const TimeTable& stts, const TimeTable& ctts, SampleWalk& walk) {
  std::size_t a = 0, b = 0;
  std::uint64_t left_a = stts.empty() ? 0 : stts[0].first;
  std::uint64_t left_b = ctts.empty() ? 0 : ctts[0].first;
  while (a < stts.size() && b < ctts.size()) {
    std::uint64_t k = std::min(left_a, left_b);
    if (auto st = walk.run(k, static_cast<std::uint32_t>(stts[a].second), ctts[b].second); !st)
      return st;
    left_a -= k;
    left_b -= k;
    if (left_a == 0 && ++a < stts.size()) left_a = stts[a].first;
    if (left_b == 0 && ++b < ctts.size()) left_b = ctts[b].first;
  }
  return {};
}

// The id is what trex and tfhd name the track by. As with the timescale, two times stand before
// it, hence offset 12, or 20 in version 1.
base::Result<std::uint32_t> track_id_of(Mp4File& file, const BoxRef& trak) {
  auto tkhd = find_box(file, trak, "tkhd");
  if (!tkhd) return base::fail(tkhd.error());
  auto p = payload_of(file, *tkhd);
  if (!p) return base::fail(p.error());
  std::size_t at = !p->empty() && (*p)[0] == 1 ? 20 : 12;
  if (p->size() < at + 4) return base::fail("时间轴字段不完整");
  return read_be32(p->data() + at);
}

// Visits the top-level boxes after `from` with the root limits and messages.
template <class Visit>
base::Status for_each_top_level(Mp4File& file, std::uint64_t from, int& examined, Visit&& visit) {
  // `from` must be a box boundary, since each step relies on the size found in the header there.
  std::uint64_t pos = from;
  const std::uint64_t end = file.length();
  while (pos < end) {
    if (++examined > kMaxTopLevelBoxes) return base::fail("缺少时间轴根索引或超过扫描上限");
    std::uint64_t remaining = end - pos;
    if (remaining < 8) return base::fail("时间轴根索引不完整");
    unsigned char h[16];
    if (auto st = file.read_at(pos, std::span(h, 8)); !st) return st;
    std::uint64_t size = read_be32(h);
    std::uint64_t header = 8;
    // Size 1 means the real size follows as 64 bits, making the header 16 bytes; size 0 means the
    // box runs to the end of the file.
    if (size == 1) {
      if (remaining < 16) return base::fail("时间轴根扩展头不完整");
      if (auto st = file.read_at(pos + 8, std::span(h + 8, 8)); !st) return st;
      size = read_be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = remaining;
    }
    // Comparing with `remaining` avoids an overflowing pos + size, and a size below the header
    // would put the payload's start past its end.
    if (size > remaining || size < header) return base::fail("时间轴根索引被截断");
    BoxRef box{pos + header, pos + size, {}};
    std::memcpy(box.type.data(), h + 4, 4);
    auto go = visit(box);
    if (!go) return base::fail(go.error());
    // A visitor that returns false ends the walk early, as a success.
    if (!*go) return {};
    pos += size;
  }
  return {};
}

// The defaults of a fragmented track, from trex and each tfhd.
struct FragmentDefaults {
  // Stays 0 when no trex names the track; a default in a tfhd replaces it for that traf only.
  std::uint32_t trex_duration = 0;
};

// The record layout of one trun, derived once from its flags so that read_traf can step from
// sample to sample.
struct TrunView {
  std::uint32_t count = 0;
  std::uint32_t flags = 0;
  std::size_t first = 0;   // offset of the first sample record
  std::size_t stride = 0;  // bytes per sample record
  bool signed_offsets = false;
};

base::Result<TrunView> parse_trun(const std::vector<unsigned char>& p) {
  if (p.size() < 8) return base::fail("时间轴条目数量不完整或超过扫描上限");
  TrunView v;
  v.flags = read_be32(p.data()) & 0xFFFFFF;
  v.signed_offsets = p[0] == 1;
  v.count = read_be32(p.data() + 4);
  // A data offset (0x1) and the first sample's flags (0x4) may precede the records, and each
  // per-sample field that is present adds 4 bytes to a record. Flags 0xB05 give first = 16 and
  // stride = 12, so 3 samples need 52 bytes.
  v.first = 8 + ((v.flags & 0x1) ? 4 : 0) + ((v.flags & 0x4) ? 4 : 0);
  for (std::uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
    if (v.flags & bit) v.stride += 4;
  // Samples without records take every field from the defaults; their count
  // is bounded like a table's, since nothing in the payload bounds it.
  bool fits = p.size() >= v.first && (v.stride == 0 ? v.count <= kMaxTableEntries
                                                    : (p.size() - v.first) / v.stride >= v.count);
  if (!fits) return base::fail("时间轴条目数量不完整或超过扫描上限");
  return v;
}

// One traf of the wanted track: its samples go to `walk`, or are only
// counted into `count` when `walk` is null.
base::Status read_traf(Mp4File& file, const BoxRef& traf, std::uint32_t track_id,
                       const FragmentDefaults& defaults, SampleWalk* walk, std::uint64_t& count) {
  auto children = list_child_boxes(file, traf.start, traf.end);
  if (!children) return base::fail(children.error());
  auto tfhd =
      std::find_if(children->begin(), children->end(), [](auto& b) { return b.is("tfhd"); });
  if (tfhd == children->end()) return base::fail(fmt::format("缺少时间轴索引 {}", "tfhd"));
  auto h = payload_of(file, *tfhd);
  if (!h) return base::fail(h.error());
  if (h->size() < 8) return base::fail("时间轴字段不完整");
  // A traf of another track is no error; it leaves the count and the walk untouched.
  if (read_be32(h->data() + 4) != track_id) return {};
  std::uint32_t tf_flags = read_be32(h->data()) & 0xFFFFFF;
  // The base data offset (8 bytes) and the sample description index (4 bytes) come before the
  // default duration when their flags are set; with both it lies at 20.
  std::size_t at = 8 + ((tf_flags & 0x1) ? 8 : 0) + ((tf_flags & 0x2) ? 4 : 0);
  std::uint32_t default_duration = defaults.trex_duration;
  if (tf_flags & 0x8) {
    if (h->size() < at + 4) return base::fail("时间轴字段不完整");
    default_duration = read_be32(h->data() + at);
  }
  for (const auto& child : *children) {
    // Children are handled in file order, so a tfdt moves the walk before the truns behind it.
    // Without one, decoding time simply goes on from the preceding fragment.
    if (walk != nullptr && child.is("tfdt")) {
      auto t = payload_of(file, child);
      if (!t) return base::fail(t.error());
      bool wide = !t->empty() && (*t)[0] == 1;
      // The time starts at byte 4 and takes 8 bytes in version 1, otherwise 4.
      if (t->size() < (wide ? 12u : 8u)) return base::fail("时间轴字段不完整");
      std::uint64_t base = wide ? read_be64(t->data() + 4) : read_be32(t->data() + 4);
      if (auto st = walk->restart_at(base); !st) return st;
    }
    if (!child.is("trun")) continue;
    auto p = payload_of(file, child);
    if (!p) return base::fail(p.error());
    auto v = parse_trun(*p);
    if (!v) return base::fail(v.error());
    if (count > std::numeric_limits<std::uint64_t>::max() - v->count)
      return base::fail("时间轴样本溢出");
    count += v->count;
    if (walk == nullptr) continue;
    if (v->stride == 0) {
      // No records: one run, so the cost follows the file's size, not the count.
      if (v->count > 0)
        if (auto st = walk->run(v->count, default_duration, 0); !st) return st;
      continue;
    }
    for (std::uint32_t s = 0; s < v->count; ++s) {
      const unsigned char* q = p->data() + v->first + std::size_t{s} * v->stride;
      std::uint32_t d = default_duration;
      if (v->flags & 0x100) {
        d = read_be32(q);
        q += 4;
      }
      // Size and flags are not used, but the fields have a fixed order, so they must be stepped
      // over to reach the composition offset.
      if (v->flags & 0x200) q += 4;
      if (v->flags & 0x400) q += 4;
      std::int64_t o = 0;
      if (v->flags & 0x800) {
        std::uint32_t raw = read_be32(q);
        o = v->signed_offsets ? std::int64_t{static_cast<std::int32_t>(raw)} : std::int64_t{raw};
      }
      if (auto st = walk->run(1, d, o); !st) return st;
    }
  }
  return {};
}

// Every traf of the track in the top-level moofs after moov, in file order.
base::Status read_fragments(Mp4File& file, std::uint64_t after_moov, std::uint32_t track_id,
                            const FragmentDefaults& defaults, SampleWalk* walk,
                            std::uint64_t& count) {
  int examined = 0;
  return for_each_top_level(
      file, after_moov, examined, [&](const BoxRef& box) -> base::Result<bool> {
        // Other boxes, mdat among them, are passed by their size alone.
        if (!box.is("moof")) return true;
        auto trafs = list_child_boxes(file, box.start, box.end);
        if (!trafs) return base::fail(trafs.error());
        for (const auto& traf : *trafs) {
          if (!traf.is("traf")) continue;
          if (auto st = read_traf(file, traf, track_id, defaults, walk, count); !st)
            return base::fail(st.error());
        }
        return true;
      });
}

// `value` must be in units of `ts`: 1024 at 48000 is 21.33 ms.
double to_ms(i128 value, std::uint32_t ts) {
  return static_cast<double>(value) / static_cast<double>(ts) * 1000.0;
}

// What read_track needs from moov. The presence of mvex is what marks the file as fragmented.
struct TrackContext {
  BoxRef moov;
  std::uint32_t movie_timescale = 0;
  std::optional<BoxRef> mvex;
};

// nullopt: a track of another kind, skipped.
base::Result<std::optional<std::pair<bool, TrackTimeline>>> read_track(Mp4File& file,
                                                                       const TrackContext& ctx,
                                                                       const BoxRef& trak) {
  using Out = std::optional<std::pair<bool, TrackTimeline>>;
  // The boxes nest as mdia, minf, stbl, with the timing tables innermost. A missing one is an
  // error that ends the reading of the whole file; only ctts may be absent.
  auto mdia = find_box(file, trak, "mdia");
  if (!mdia) return base::fail(mdia.error());
  auto hdlr = find_box(file, *mdia, "hdlr");
  if (!hdlr) return base::fail(hdlr.error());
  auto handler = payload_of(file, *hdlr);
  if (!handler) return base::fail(handler.error());
  if (handler->size() < 12) return base::fail("时间轴轨道类型缺失");
  std::string_view kind(reinterpret_cast<const char*>(handler->data() + 8), 4);
  // Tested before the tables are looked at, so a track of another kind is skipped even if its
  // tables would be refused. The kind stands at byte 8 of hdlr.
  if (kind != "vide" && kind != "soun") return Out{};
  auto mdhd = find_box(file, *mdia, "mdhd");
  if (!mdhd) return base::fail(mdhd.error());
  auto ts = timescale_of(file, *mdhd);
  if (!ts) return base::fail(ts.error());
  auto minf = find_box(file, *mdia, "minf");
  if (!minf) return base::fail(minf.error());
  auto stbl = find_box(file, *minf, "stbl");
  if (!stbl) return base::fail(stbl.error());
  auto stts_box = find_box(file, *stbl, "stts");
  if (!stts_box) return base::fail(stts_box.error());
  const bool fragmented = ctx.mvex.has_value();
  auto stts = read_table(file, *stts_box, false, fragmented);
  if (!stts) return base::fail(stts.error());
  auto n_moov = sample_sum(*stts);
  if (!n_moov) return base::fail(n_moov.error());

  auto children = list_child_boxes(file, stbl->start, stbl->end);
  if (!children) return base::fail(children.error());
  TimeTable ctts;
  auto ctts_box =
      std::find_if(children->begin(), children->end(), [](auto& b) { return b.is("ctts"); });
  if (ctts_box != children->end()) {
    auto t = read_table(file, *ctts_box, true, fragmented);
    if (!t) return base::fail(t.error());
    ctts = std::move(*t);
  }
  if (ctts_box == children->end()) {
    // One run of offset 0 over every sample; runs longer than 32 bits are split.
    ctts.clear();
    for (std::uint64_t left = *n_moov; left > 0;) {
      std::uint32_t k = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, UINT32_MAX));
      ctts.emplace_back(k, 0);
      left -= k;
    }
  }
  auto n_ctts = sample_sum(ctts);
  if (!n_ctts) return base::fail(n_ctts.error());
  // walk_tables stops as soon as either list runs out, so unequal sums would silently leave
  // samples out.
  if (*n_ctts != *n_moov) return base::fail("解码和展示时间轴样本数量不同");

  FragmentDefaults defaults;
  std::uint32_t track_id = 0;
  std::uint64_t n = *n_moov;
  if (fragmented) {
    auto id = track_id_of(file, trak);
    if (!id) return base::fail(id.error());
    track_id = *id;
    auto ext = list_child_boxes(file, ctx.mvex->start, ctx.mvex->end);
    if (!ext) return base::fail(ext.error());
    for (const auto& b : *ext) {
      if (!b.is("trex")) continue;
      auto p = payload_of(file, b);
      if (!p) return base::fail(p.error());
      if (p->size() < 24) return base::fail("时间轴字段不完整");
      // In a trex the track id is at byte 4 and the default sample duration at byte 12.
      if (read_be32(p->data() + 4) == track_id) defaults.trex_duration = read_be32(p->data() + 12);
    }
    // The counting pass: with no walk given, `n` grows from moov's samples to the track's total.
    if (auto st = read_fragments(file, ctx.moov.end, track_id, defaults, nullptr, n); !st)
      return base::fail(st.error());
  }
  if (n == 0) return base::fail("时间轴没有样本");

  auto edits = read_edit_list(file, trak, ctx.movie_timescale);
  if (!edits) return base::fail(edits.error());

  SampleWalk walk(n);
  // The samples of moov must be fed before those of the fragments, since the walk numbers them in
  // decoding order.
  if (auto st = walk_tables(*stts, ctts, walk); !st) return base::fail(st.error());
  if (fragmented) {
    // The second pass counts into its own variable, because `n` already includes the fragments.
    std::uint64_t again = *n_moov;
    if (auto st = read_fragments(file, ctx.moov.end, track_id, defaults, &walk, again); !st)
      return base::fail(st.error());
  }

  // Moves a time to the edit's start, clips it to the edit and only then adds the leading delay.
  // With media_time 1024 at 48000, a 5000 ms edit and 20 ms of delay, the value 1024 becomes 20,
  // and 289024 becomes 6000, is clipped to 5000 and ends as 5020.
  auto convert = [&](i128 value) {
    double v = to_ms(value - edits->media_time, *ts);
    v = std::max(v, 0.0);
    if (edits->present) v = std::min(v, edits->duration_ms);
    return v + edits->delay_ms;
  };
  TrackTimeline t{
      .start_ms = convert(walk.earliest_),
      .middle_ms = convert(walk.middle_),
      .end_ms = convert(walk.latest_),
      .sample_count = n,
      .max_sample_duration_ms = to_ms(walk.max_duration_, *ts),
  };
  // Clipping can put both ends on one point, as when all samples lie before the edit's media time.
  if (t.end_ms <= t.start_ms) return base::fail("时间轴没有有效跨度");
  return Out{std::pair{kind == "vide", t}};
}

}  // namespace

bool BoxRef::is(std::string_view t) const {
  // The length is tested first because memcmp reads four bytes of `t` whatever its size.
  return t.size() == 4 && std::memcmp(type.data(), t.data(), 4) == 0;
}

base::Result<std::vector<unsigned char>> read_exact_at(Mp4File& file, std::uint64_t offset,
                                                       std::uint64_t length) {
  // Checked before the allocation, so a corrupt size cannot ask for a huge buffer.
  if (length > kMaxRead) return base::fail("时间轴读取超过安全上限");
  std::vector<unsigned char> bytes(length);
  if (auto st = file.read_at(offset, bytes); !st) return base::fail(st.error());
  return bytes;
}

// Reads only headers and steps by their sizes. The boxes must fill the range exactly: a rest of
// fewer than 8 bytes is an error, and so is a box after the 128th.
base::Result<std::vector<BoxRef>> list_child_boxes(Mp4File& file, std::uint64_t start,
                                                   std::uint64_t end) {
  std::vector<BoxRef> boxes;
  std::uint64_t pos = start;
  while (pos < end) {
    std::uint64_t remaining = end - pos;
    if (boxes.size() >= kMaxChildren || remaining < 8)
      return base::fail("时间轴容器数量或边界异常");
    unsigned char h[16];
    if (auto st = file.read_at(pos, std::span(h, 8)); !st) return base::fail(st.error());
    std::uint64_t size = read_be32(h);
    std::uint64_t header = 8;
    // Here size 0 means the rest of the container, not of the file.
    if (size == 0) {
      size = remaining;
    } else if (size == 1) {
      if (remaining < 16) return base::fail("时间轴扩展头不完整");
      if (auto st = file.read_at(pos + 8, std::span(h + 8, 8)); !st) return base::fail(st.error());
      size = read_be64(h + 8);
      header = 16;
    }
    // Also keeps each child inside its parent, so deeper reads cannot leave the range checked
    // above them.
    if (size > remaining || size < header) return base::fail("时间轴索引被截断");
    BoxRef box{pos + header, pos + size, {}};
    std::memcpy(box.type.data(), h + 4, 4);
    boxes.push_back(box);
    pos += size;
  }
  return boxes;
}

// The first box of the type wins. At the top level the search stops there and later boxes are not
// examined; inside a container all children are listed first, so a malformed one fails the search
// even when it follows the wanted box.
base::Result<BoxRef> find_box(Mp4File& file, const std::optional<BoxRef>& container,
                              std::string_view type) {
  if (!container) {
    std::optional<BoxRef> found;
    int examined = 0;
    auto st = for_each_top_level(file, 0, examined, [&](const BoxRef& box) -> base::Result<bool> {
      if (!box.is(type)) return true;
      found = box;
      return false;
    });
    if (!st) return base::fail(st.error());
    if (!found) return base::fail("缺少时间轴根索引或超过扫描上限");
    return *found;
  }
  auto children = list_child_boxes(file, container->start, container->end);
  if (!children) return base::fail(children.error());
  for (const auto& child : *children)
    if (child.is(type)) return child;
  return base::fail(fmt::format("缺少时间轴索引 {}", type));
}

base::Result<TimeTable> read_time_table(Mp4File& file, const BoxRef& box, bool composition) {
  return read_table(file, box, composition, false);
}

// Accepts one shape only: leading empty edits, if any, then a single media edit at normal speed.
// Durations count in the movie timescale, media_time in the track's own. At movie timescale 1000,
// the entries (500, -1) and (10000, 1024) give a delay of 500 ms, a media time of 1024 and a
// duration of 10000 ms.
base::Result<EditListShift> read_edit_list(Mp4File& file, const BoxRef& trak,
                                           std::uint32_t movie_timescale) {
  auto children = list_child_boxes(file, trak.start, trak.end);
  if (!children) return base::fail(children.error());
  auto edts =
      std::find_if(children->begin(), children->end(), [](auto& b) { return b.is("edts"); });
  if (edts == children->end()) return EditListShift{};
  auto elst = find_box(file, *edts, "elst");
  if (!elst) return base::fail(elst.error());
  auto p = payload_of(file, *elst);
  if (!p) return base::fail(p.error());
  if (p->size() < 8 || (*p)[0] > 1) return base::fail("编辑时间轴版本不支持");
  const bool wide = (*p)[0] == 1;
  const std::size_t entry = wide ? 20 : 12;
  std::uint32_t count = read_be32(p->data() + 4);
  // An entry is a duration, a media time and a 4-byte rate: 8 + 8 + 4 = 20 bytes in version 1,
  // otherwise 12.
  if (count > kMaxEdits || p->size() != 8 + count * entry) return base::fail("编辑时间轴条目异常");
  if (count == 0) return base::fail("编辑时间轴没有有效媒体");
  EditListShift shift;
  bool media_seen = false;
  for (std::uint32_t e = 0; e < count; ++e) {
    const unsigned char* q = p->data() + 8 + e * entry;
    std::uint64_t duration = wide ? read_be64(q) : read_be32(q);
    std::int64_t media_time = wide ? static_cast<std::int64_t>(read_be64(q + 8))
                                   : std::int64_t{static_cast<std::int32_t>(read_be32(q + 4))};
    const unsigned char* rate = q + (wide ? 16 : 8);
    // The rate is 16.16 fixed point, so 1.0 is the bytes 0, 1, 0, 0.
    if (!(rate[0] == 0 && rate[1] == 1 && rate[2] == 0 && rate[3] == 0))
      return base::fail("非正常倍速编辑时间轴暂不判定");
    double ms = static_cast<double>(duration) / static_cast<double>(movie_timescale) * 1000.0;
    // A media time of -1 marks an empty edit, which only delays what follows; after the media it
    // is refused.
    if (media_time == -1) {
      if (media_seen) return base::fail("尾部空编辑暂不判定");
      shift.delay_ms += ms;
    } else {
      if (media_seen || media_time < 0) return base::fail("复杂编辑时间轴暂不判定");
      media_seen = true;
      shift.media_time = media_time;
      shift.duration_ms = ms;
    }
  }
  if (!media_seen) return base::fail("编辑时间轴没有有效媒体");
  shift.present = true;
  return shift;
}

base::Result<TrackTimelines> read_track_timelines(const std::filesystem::path& path) {
  auto file = Mp4File::open(path);
  if (!file) return base::fail(file.error());
  auto moov = find_box(*file, std::nullopt, "moov");
  if (!moov) return base::fail(moov.error());
  auto mvhd = find_box(*file, *moov, "mvhd");
  if (!mvhd) return base::fail(mvhd.error());
  auto movie_ts = timescale_of(*file, *mvhd);
  if (!movie_ts) return base::fail(movie_ts.error());
  auto children = list_child_boxes(*file, moov->start, moov->end);
  if (!children) return base::fail(children.error());
  TrackContext ctx{*moov, *movie_ts, std::nullopt};
  std::vector<BoxRef> traks;
  for (const auto& b : *children) {
    if (b.is("trak")) traks.push_back(b);
    // The tracks are only collected in this loop, because mvex may come after them and read_track
    // has to know of it.
    if (b.is("mvex") && !ctx.mvex) ctx.mvex = b;
  }
  if (traks.size() > kMaxTracks) return base::fail("轨道数量超过时间轴扫描上限");
  TrackTimelines out;
  for (const auto& trak : traks) {
    auto track = read_track(*file, ctx, trak);
    if (!track) return base::fail(track.error());
    if (!*track) continue;
    auto& place = (*track)->first ? out.video : out.audio;
    // A second video or audio track fails the whole file, since the result has one place for each
    // kind.
    if (place) return base::fail("多音轨或多视频轨时间轴暂不自动判定");
    place = (*track)->second;
  }
  // One kind is enough, so the caller must expect either place to be empty.
  if (!out.video && !out.audio) return base::fail("缺少音视频时间轴");
  return out;
}

}  // namespace plumacast::finish
