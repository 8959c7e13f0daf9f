// What a transcript job costs beyond the speech worker's own work. One
// recording (an AAC track of looped speech beside a small H.264 picture, in
// the recorder's fragmented MP4) is made once and cached beside this tool;
// then, alternating in every round:
//   (a) the worker alone: the recording's audio, decoded beforehand into
//       the job's 30 s WAV chunks, fed one request at a time to a freshly
//       started worker (the job's program, model, thread count and
//       priority), from its start to its clean exit;
//   (b) the whole job: review::run_job on a queued job of a real store, with
//       its decoder, worker, checks and stored segments.
//
//   plumacast_bench_review_job [ROUNDS=3] [SECONDS=150]
//
// One line:
//   review <S> s x<R> threads <T>  worker a/b/c s (CPU-s x/y/z)
//   job a/b/c s (CPU-s x/y/z, own p/q/r)  ratio R  cpu ratio C  segments N
// with min/median/max wall seconds and CPU-s (user + sys) of the children
// (and of this process for the job), R the median wall time of (b) over
// that of (a), and C the same of children's CPU-s. The worker is the build
// tree's, with the model the build pinned (bin/ and models/ of the tree). A
// tree configured without -DVOCALIS_MODEL pins the generated test model, on
// which the worker is far faster than on the shipped one: there the job's
// fixed costs, ffmpeg's own start first, weigh much more in R.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_core.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/review/audio.hpp"
#include "plumacast/review/local.hpp"
#include "plumacast/review/queue.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/review_store.hpp"
#include "plumacast/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plumacast;
using namespace std::chrono_literals;

using bench::cpu_of;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string spread(std::vector<double> v, const char* f = "{:.2f}") {
  std::sort(v.begin(), v.end());
  return fmt::format(fmt::runtime(std::string(f) + "/" + f + "/" + f), v.front(), v[v.size() / 2],
                     v.back());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool run_quiet(const std::string& program, const std::vector<std::string>& args) {
  os::Command cmd(program);
  cmd.args(args);
  auto child = cmd.spawn();
  if (!child) return false;
  auto status = child->wait_for(600s);
  return status && status->success();
}

// Looped speech, so that no chunk is skipped as silence, in the container
// and fragmenting the recorder writes.
bool make_recording(const fs::path& ffmpeg, const fs::path& file, int seconds) {
  if (fs::exists(file)) return true;
  fmt::print(stderr, "making the {} s recording {} once\n", seconds, file.string());
  const fs::path speech = file.string() + ".speech.wav";
  const fs::path part = file.string() + ".part.mp4";
  if (!run_quiet("espeak-ng", {"-v", "cmn", "-s", "150", "-w", speech.string(),
                               "欢迎来到直播间，今天我们介绍新的产品，请大家多多关注，"
                               "喜欢的朋友可以点个关注，下单前记得先领优惠券。"})) {
    return false;
  }
  const bool made = run_quiet(ffmpeg.string(), {"-nostdin",
                                                "-hide_banner",
                                                "-loglevel",
                                                "error",
                                                "-y",
                                                "-f",
                                                "lavfi",
                                                "-i",
                                                "testsrc2=size=640x360:rate=30",
                                                "-stream_loop",
                                                "-1",
                                                "-i",
                                                speech.string(),
                                                "-filter_complex",
                                                "[1:a]aresample=48000,apad[a]",
                                                "-map",
                                                "0:v",
                                                "-map",
                                                "[a]",
                                                "-t",
                                                std::to_string(seconds),
                                                "-c:v",
                                                "libx264",
                                                "-preset",
                                                "veryfast",
                                                "-b:v",
                                                "800k",
                                                "-g",
                                                "60",
                                                "-pix_fmt",
                                                "yuv420p",
                                                "-c:a",
                                                "aac",
                                                "-ac",
                                                "2",
                                                "-b:a",
                                                "128k",
                                                "-movflags",
                                                "+frag_keyframe",
                                                "-frag_duration",
                                                "2000000",
                                                part.string()});
  fs::remove(speech);
  if (!made) return false;
  std::error_code ec;
  fs::rename(part, file, ec);
  return !ec;
}

// The chunks the job's decoder hands over, without the end marker.
base::Result<std::vector<std::string>> decode_chunks(const fs::path& ffmpeg, const fs::path& file) {
  auto decoder =
      review::spawn_decoder(ffmpeg, file.string(), std::make_shared<std::atomic<bool>>());
  if (!decoder) return base::fail(std::move(decoder.error()));
  std::vector<std::string> chunks;
  for (;;) {
    auto item = decoder->next();
    if (!item) return base::fail("the decoder ended without an end marker");
    if (!*item) return base::fail(std::move(item->error()));
    if ((*item)->size() <= 44) break;
    chunks.push_back(std::move(**item));
  }
  if (!decoder->stop()) return base::fail("the decoder did not end cleanly");
  return chunks;
}

std::string frame_of(const std::string& payload) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + payload;
}

bool read_exact(const os::Fd& fd, std::string& into, std::size_t n) {
  while (into.size() < n) {
    auto got = fd.read_some(n - into.size());
    if (!got || got->empty()) return false;
    into += *got;
  }
  return true;
}

bool read_frame(const os::Fd& fd) {
  std::string head;
  if (!read_exact(fd, head, 4)) return false;
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(head[i]);
  std::string body;
  return read_exact(fd, body, n);
}

// (a): start, ready, one request per chunk, end of input, clean exit.
bool worker_alone(const core::WorkerLocation& worker, std::uint32_t threads,
                  const std::vector<std::string>& chunks) {
  os::Command cmd(worker.exe.string());
  cmd.arg(worker.model.string())
      .arg("--threads")
      .arg(std::to_string(threads))
      .stdin_mode(os::Stdio::pipe)
      .stdout_mode(os::Stdio::pipe)
      .below_normal_priority();
  auto child = cmd.spawn();
  if (!child) return false;
  os::Fd in = std::move(child->stdin_pipe());
  const os::Fd out = std::move(child->stdout_pipe());
  if (!read_frame(out)) return false;
  for (const auto& chunk : chunks) {
    if (!in.write_all(frame_of(chunk)) || !read_frame(out)) return false;
  }
  in.reset();
  auto status = child->wait_for(60s);
  return status && status->success();
}

struct Stored {
  std::size_t count = 0;
  std::uint64_t digest = 1469598103934665603ULL;  // FNV-1a of every stored field
};

Stored stored_segments(store::Store& store, const std::string& job_id) {
  Stored s;
  auto stmt = store.db.prepare(
      "SELECT sequence,start_ms,end_ms,text FROM review_segments WHERE job_id=?1 ORDER BY "
      "sequence");
  if (!stmt || !stmt->bind_text(1, job_id)) return s;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    ++s.count;
    std::string line;
    for (int c = 0; c < 4; ++c) {
      auto v = stmt->column_text(c);
      line += (v ? *v : std::string("?")) + "|";
    }
    for (unsigned char ch : line) s.digest = (s.digest ^ ch) * 1099511628211ULL;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 150;
  if (rounds <= 0 || seconds <= 0) {
    fmt::print(stderr, "usage: {} [ROUNDS=3] [SECONDS=150]\n", argv[0]);
    return 2;
  }
  auto [data, core] = bench::open_bench_core();
  if (!core) return 1;
  // The worker keeps its record of the verified model here: the warm-up
  // round hashes the model once, as a user's first job does.
  ::setenv("XDG_CACHE_HOME", (data / "cache").c_str(), 1);
  os::set_lookup_base(fs::path(PLUMACAST_BENCH_BIN));
  auto worker = review::locate_worker();
  if (!worker) {
    fmt::print(stderr, "{}\n", worker.error().message);
    return 1;
  }
  model::Settings settings;
  model::Options options;
  {
    auto store = core->store.lock();
    auto loaded = store::load_settings(*store);
    if (!loaded) return 1;
    settings = *loaded;
    options = review::load_options(*store);
  }
  auto ffmpeg = core::ffmpeg_path(settings);
  if (!ffmpeg) {
    fmt::print(stderr, "{}\n", ffmpeg.error().message);
    return 1;
  }
  const fs::path file =
      fs::path(PLUMACAST_BENCH_CACHE) / fmt::format("review-speech-360p-{}s.mp4", seconds);
  if (!make_recording(*ffmpeg, file, seconds)) {
    fmt::print(stderr, "could not make {}\n", file.string());
    return 1;
  }
  auto total = review::probe_duration_seconds(*ffmpeg, file);
  auto fingerprint = review::file_fingerprint(file);
  auto chunks = decode_chunks(*ffmpeg, file);
  if (!total || !fingerprint || !chunks) {
    fmt::print(stderr, "could not read {}\n", file.string());
    return 1;
  }
  // The job's rule, with no recording running.
  const auto threads = static_cast<std::uint32_t>(review::thread_count(options.performance, false));

  // (b) on a recording row of its own each time: a file has one job per row.
  int jobs = 0;
  std::set<std::pair<std::size_t, std::uint64_t>> results;
  const auto job_run = [&](std::vector<double>* wall, std::vector<double>* children,
                           std::vector<double>* own) {
    core::QueuedReviewJob job;
    job.job_id = fmt::format("job-{}", jobs);
    job.recording_id = fmt::format("rec-{}", jobs++);
    job.room_id = "room";
    job.room_name = "主播";
    job.file_path = file.string();
    job.fingerprint = *fingerprint;
    job.total_ms = static_cast<std::uint64_t>(*total * 1000.0 + 0.5);
    job.ffmpeg = *ffmpeg;
    job.worker = *worker;
    job.options = options;
    {
      auto store = core->store.lock();
      if (!store->db.execute(fmt::format(
              "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,ended_at,"
              "status,parts) VALUES('{}','room','主播','douyin','{}','2026-01-02T03:04:05Z',"
              "'2026-01-02T04:00:00Z','已完成','[]')",
              job.recording_id, job.file_path))) {
        return false;
      }
      if (!store::enqueue_job(*store, job.job_id, job.recording_id, job.file_path, job.total_ms)) {
        return false;
      }
    }
    const double self0 = cpu_of(RUSAGE_SELF), children0 = cpu_of(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    auto st = review::run_job(*core, job);
    const double took = since(t0);
    if (!st) {
      fmt::print(stderr, "job: {}\n", st.error().message);
      return false;
    }
    if (wall) {
      wall->push_back(took);
      children->push_back(cpu_of(RUSAGE_CHILDREN) - children0);
      own->push_back(cpu_of(RUSAGE_SELF) - self0);
    }
    auto store = core->store.lock();
    const Stored s = stored_segments(*store, job.job_id);
    results.emplace(s.count, s.digest);
    return true;
  };
  const auto alone_run = [&](std::vector<double>* wall, std::vector<double>* children) {
    const double children0 = cpu_of(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    if (!worker_alone(*worker, threads, *chunks)) {
      fmt::print(stderr, "the worker alone failed\n");
      return false;
    }
    const double took = since(t0);
    if (wall) {
      wall->push_back(took);
      children->push_back(cpu_of(RUSAGE_CHILDREN) - children0);
    }
    return true;
  };

  // One untimed run of each: the model's hash record, the page cache.
  if (!alone_run(nullptr, nullptr) || !job_run(nullptr, nullptr, nullptr)) return 1;
  std::vector<double> alone_wall, alone_cpu, job_wall, job_cpu, job_own;
  for (int round = 0; round < rounds; ++round) {
    // Which goes first alternates, so a load that rises or falls over a
    // round weighs on both alike.
    const bool ok =
        round % 2 == 0
            ? alone_run(&alone_wall, &alone_cpu) && job_run(&job_wall, &job_cpu, &job_own)
            : job_run(&job_wall, &job_cpu, &job_own) && alone_run(&alone_wall, &alone_cpu);
    if (!ok) return 1;
  }
  core->exiting = true;
  // Every job must have stored the same segments.
  const bool same = results.size() == 1;
  fmt::print(
      "review {} s x{} threads {}  worker {} s (CPU-s {})  job {} s (CPU-s {}, own {})  ratio "
      "{:.2f}  cpu ratio {:.2f}  segments {} {:016x}{}\n",
      seconds, rounds, threads, spread(alone_wall), spread(alone_cpu), spread(job_wall),
      spread(job_cpu), spread(job_own), median(job_wall) / median(alone_wall),
      median(job_cpu) / median(alone_cpu), results.begin()->first, results.begin()->second,
      same ? "" : " (jobs differ)");
  std::error_code ec;
  fs::remove_all(data, ec);
  return same ? 0 : 1;
}
