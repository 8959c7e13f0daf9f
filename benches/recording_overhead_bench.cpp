// What a recording costs beyond ffmpeg's own copying. A 1080p30 H.264+AAC
// FLV of about 6 Mbit/s is made once and cached beside this tool; for every
// round and container a fresh ffmpeg serves it once, in real time, on
// 127.0.0.1, and the same stream is recorded for the same wall time twice,
// alternating: by ffmpeg alone with the recorder's own arguments, and by the
// program's recording path (start, session, readers, timeline sync, duration
// watch and the health monitor, on a real store). CPU seconds (user + sys)
// are counted for the program and for its ffmpeg apart; the program's own
// leaves out what this tool's main thread spends waiting for the end.
//
//   plumacast_bench_recording_overhead [SECONDS=20] [ROUNDS=3] [FORMATS=mp4,flv,ts]
//
// One line per container:
//   <fmt> alone a/b/c  program x/y/z  (own p/q/r, ffmpeg f/g/h)  ratio R
// with min/median/max CPU-s and R the median of program + its ffmpeg over
// the median of ffmpeg alone; own/alone is the program's part alone, free
// of the noise in its ffmpeg's figure; the servers' CPU-s show the
// machine's noise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_core.hpp"
#include "plumacast/control/start.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/core/stops.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/recorder/health_monitor.hpp"
#include "plumacast/recorder/part_arguments.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace plumacast;
using namespace std::chrono_literals;

using bench::cpu_of;
using bench::seconds_of;

// A child with /dev/null for output and, when asked, a pipe for input.
struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;
};

Spawned spawn(const std::string& program, const std::vector<std::string>& args, bool input_pipe) {
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int in[2] = {-1, -1};
  if (input_pipe && ::pipe2(in, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Spawned s;
  if (posix_spawn(&s.pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (in[0] >= 0) ::close(in[0]);
  s.stdin_fd = in[1];
  return s;
}

// Reaps the child; its CPU seconds, or a negative value when it failed.
double reap(pid_t pid) {
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid) return -1;
  return seconds_of(u);
}

int free_port() {
  // The kernel's pick of a loopback port; the tiny window before ffmpeg
  // binds it is accepted.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A probe connection would take the one client the server serves: look
// for its listening socket instead.
bool listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  const std::string want = fmt::format(":{:04X} 00000000:0000 0A", port);
  for (std::string line; std::getline(tcp, line);)
    if (line.find(want) != std::string::npos) return true;
  return false;
}

// One served copy of the source, paced in real time, for one client.
struct Server {
  pid_t pid = -1;
  std::string url;
};

Server serve(const fs::path& ffmpeg, const fs::path& source) {
  const int port = free_port();
  Server s;
  s.url = fmt::format("http://127.0.0.1:{}/live.flv", port);
  s.pid = spawn(ffmpeg.string(),
                {"-hide_banner", "-loglevel", "error", "-re", "-i", source.string(), "-c", "copy",
                 "-f", "flv", "-listen", "1", s.url},
                false)
              .pid;
  for (int i = 0; i < 400 && s.pid > 0 && !listening(port); ++i) std::this_thread::sleep_for(25ms);
  return s;
}

bool make_source(const fs::path& ffmpeg, const fs::path& file, int seconds) {
  if (fs::exists(file)) return true;
  const fs::path part = file.string() + ".part";
  fmt::print(stderr, "making the {} s source {} once\n", seconds, file.string());
  const Spawned s = spawn(ffmpeg.string(),
                          {"-hide_banner", "-loglevel",
                           "error",        "-y",
                           "-f",           "lavfi",
                           "-i",           "testsrc2=size=1920x1080:rate=30,noise=alls=12:allf=t",
                           "-f",           "lavfi",
                           "-i",           "sine=frequency=440:sample_rate=48000",
                           "-t",           std::to_string(seconds),
                           "-c:v",         "libx264",
                           "-preset",      "veryfast",
                           "-threads",     "2",
                           "-b:v",         "5800k",
                           "-maxrate",     "6000k",
                           "-bufsize",     "12000k",
                           "-g",           "60",
                           "-pix_fmt",     "yuv420p",
                           "-c:a",         "aac",
                           "-b:a",         "128k",
                           "-f",           "flv",
                           part.string()},
                          false);
  if (s.pid < 0 || reap(s.pid) < 0) return false;
  std::error_code ec;
  fs::rename(part, file, ec);
  return !ec;
}

struct Figures {
  std::vector<double> alone, own, ffmpeg;
  // The servers do the same work in every run: how much their cost varies
  // shows how much the machine disturbs the figures.
  std::vector<double> server;
};

std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("{:.3f}/{:.3f}/{:.3f}", v.front(), v[v.size() / 2], v.back());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Whether anything of the room still runs.
bool room_busy(core::CoreState& core, const std::string& room_id) {
  {
    std::lock_guard lock(core.starting_rooms.mutex);
    if (core.starting_rooms.value.contains(room_id)) return true;
  }
  std::lock_guard lock(core.active_recordings.mutex);
  return core.active_recordings.value.contains(room_id);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::string> formats;
  {
    const std::string list = argc > 3 ? argv[3] : "mp4,flv,ts";
    for (std::size_t at = 0; at <= list.size();) {
      const auto comma = std::min(list.find(',', at), list.size());
      if (comma > at) formats.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  if (seconds <= 0 || rounds <= 0 || formats.empty()) {
    fmt::print(stderr, "usage: {} [SECONDS] [ROUNDS] [FORMATS=mp4,flv,ts]\n", argv[0]);
    return 2;
  }
  auto [data, core] = bench::open_bench_core();
  if (!core) return 1;
  model::Settings settings;
  {
    auto store = core->store.lock();
    auto loaded = store::load_settings(*store);
    if (!loaded) return 1;
    settings = *loaded;
    if (!store->db.execute("INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,"
                           "created_at) VALUES('room','主播','http://127.0.0.1/live.flv','direct',"
                           "'未检测',0,'OD','2026-01-01T00:00:00Z')")) {
      return 1;
    }
  }
  auto ffmpeg = core::ffmpeg_path(settings);
  if (!ffmpeg) {
    fmt::print(stderr, "{}\n", ffmpeg.error().message);
    return 1;
  }
  // The source outlasts the recording, with room for the connection.
  const int source_seconds = std::max(70, seconds + 10);
  const fs::path source =
      fs::path(PLUMACAST_BENCH_CACHE) / fmt::format("source-1080p30-6m-{}s.flv", source_seconds);
  if (!make_source(*ffmpeg, source, source_seconds)) {
    fmt::print(stderr, "could not make {}\n", source.string());
    return 1;
  }
  // The muxer probe is a per-process cost paid before the first recording,
  // not one of the recording.
  auto hybrid = plumacast::recorder::mp4_muxer_supports_hybrid_fragmented(*core, *ffmpeg);
  if (!hybrid) return 1;

  // The resolver hands out the address of the round's server.
  auto current_url = std::make_shared<std::string>();
  core->resolver = [current_url](const resolve::ResolveHost&, const model::Room&,
                                 const model::Settings&,
                                 std::stop_token) -> plumacast::base::Result<model::ResolveResult> {
    model::ResolveResult r;
    r.live = true;
    r.platform = "direct";
    r.stream_url = *current_url;
    return r;
  };
  std::jthread monitor(
      [core](std::stop_token stop) { plumacast::recorder::health_monitor(stop, core); });

  std::vector<Figures> figures(formats.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t f = 0; f < formats.size(); ++f) {
      settings.record_format = formats[f];
      {
        auto store = core->store.lock();
        if (!store::write_settings(*store, settings)) return 1;
      }
      // (a) ffmpeg alone, with the arguments the recorder builds.
      const auto alone = [&] {
        const Server server = serve(*ffmpeg, source);
        const fs::path out = data / fmt::format("alone-{}-{}.{}", round, f, formats[f]);
        auto built = recorder::part_arguments("direct", server.url, out, settings, "");
        if (!built) return false;
        if (!*hybrid) plumacast::recorder::strip_hybrid_fragmented(built->args);
        const auto began = std::chrono::steady_clock::now();
        const Spawned s = spawn(ffmpeg->string(), built->args, true);
        std::this_thread::sleep_until(began + std::chrono::seconds(seconds));
        (void)!::write(s.stdin_fd, "q", 1);
        ::close(s.stdin_fd);
        figures[f].alone.push_back(reap(s.pid));
        figures[f].server.push_back(reap(server.pid));
        fs::remove(out);
        return true;
      };
      // (b) the program's recording path on the same stream.
      const auto program = [&] {
        const Server server = serve(*ffmpeg, source);
        *current_url = server.url;
        const double self0 = cpu_of(RUSAGE_SELF), children0 = cpu_of(RUSAGE_CHILDREN);
        const auto began = std::chrono::steady_clock::now();
        if (auto st = plumacast::control::start_recording_command(core, "room"); !st) {
          fmt::print(stderr, "{}\n", st.error().message);
          return false;
        }
        // This thread's sleep and its polls for the end are the bench's
        // waiting, not the program's work: each wake-up is charged a few
        // hundred microseconds here, and the polls alone made up several
        // per cent of "own". The start and the stop command stay counted.
        double waiting = -cpu_of(RUSAGE_THREAD);
        std::this_thread::sleep_until(began + std::chrono::seconds(seconds));
        waiting += cpu_of(RUSAGE_THREAD);
        (void)core::stop_recording_manual(*core, "room", "main");
        waiting -= cpu_of(RUSAGE_THREAD);
        while (room_busy(*core, "room")) std::this_thread::sleep_for(50ms);
        if (!core::background_tasks().wait_idle_for(60s)) return false;
        waiting += cpu_of(RUSAGE_THREAD);
        figures[f].own.push_back(cpu_of(RUSAGE_SELF) - self0 - waiting);
        figures[f].ffmpeg.push_back(cpu_of(RUSAGE_CHILDREN) - children0);
        figures[f].server.push_back(reap(server.pid));
        std::error_code ec;
        fs::remove_all(data / "recordings", ec);
        return true;
      };
      // Which goes first alternates, so a load that rises or falls over a
      // round weighs on both alike.
      const bool ok = round % 2 == 0 ? alone() && program() : program() && alone();
      if (!ok) return 1;
    }
  }
  monitor.request_stop();
  core->exiting = true;
  for (std::size_t f = 0; f < formats.size(); ++f) {
    const Figures& x = figures[f];
    std::vector<double> total;
    for (std::size_t i = 0; i < x.own.size(); ++i) total.push_back(x.own[i] + x.ffmpeg[i]);
    fmt::print(
        "{} {} s x{}  alone {}  program {}  (own {}, ffmpeg {})  ratio {:.2f}  own/alone {:.3f}  "
        "servers {}\n",
        formats[f], seconds, rounds, spread(x.alone), spread(total), spread(x.own),
        spread(x.ffmpeg), median(total) / median(x.alone), median(x.own) / median(x.alone),
        spread(x.server));
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
