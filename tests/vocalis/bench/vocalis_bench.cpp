// vocalis-fast, vocalis and whisper-cli on the same model and audio.
//
//   vocalis_bench [--model FILE] [--audio 16kHz-mono-16bit.wav] [--threads N]
//                 [benchmark options]
//
// Warm: one request to a worker that is already loaded (what a transcript
// job pays per 30 s chunk). Cold: start, load, one request, exit — the only
// way whisper-cli can run, so that is where the three compare like for like.
// Without --audio a 10 s two-tone signal is used. At the end it prints the
// best cold run of vocalis-fast over that of whisper-cli, with the worker's
// settings and with whisper-cli's defaults.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "vocalis/review_protocol.hpp"

extern char** environ;

namespace rp = vocalis;

namespace {

std::string g_model = VOCALIS_BENCH_MODEL;
std::string g_audio_path;
std::string g_audio;  // WAV bytes
int g_threads = 2;
// The fastest cold run of each program, for the ratios printed at the end.
std::map<std::string, double> g_best_cold_ms;

void note_cold(const std::string& name, std::chrono::steady_clock::time_point start) {
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  auto [it, fresh] = g_best_cold_ms.emplace(name, ms);
  if (!fresh) it->second = std::min(it->second, ms);
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string make_tone_wav(double seconds) {
  std::string pcm;
  const int n = static_cast<int>(16000 * seconds);
  for (int i = 0; i < n; ++i) {
    double t = i / 16000.0;
    auto v = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 220 * t) +
                                       3000 * std::sin(2 * M_PI * 1330 * t));
    pcm.push_back(static_cast<char>(v & 0xFF));
    pcm.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  std::string fmt = std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) +
                    std::string("\x02\x00\x10\x00", 4);
  std::string body = "WAVEfmt " + le32(16) + fmt + "data" + le32(pcm.size()) + pcm;
  return "RIFF" + le32(body.size()) + body;
}

// A child process with piped standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its standard input
  int out = -1;  // our end of its standard output

  static Child spawn(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    c.in = to_child[1];
    c.out = from_child[0];
    return c;
  }

  void write_all(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(in, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write to child");
      done += static_cast<std::size_t>(n);
    }
  }

  std::string read_exact(std::size_t n) const {
    std::string out_bytes(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(out, out_bytes.data() + got, n - got);
      if (r <= 0) throw std::runtime_error("child output ended");
      got += static_cast<std::size_t>(r);
    }
    return out_bytes;
  }

  std::string read_frame() const {
    std::string head = read_exact(4);
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(head[i]);
    return read_exact(n);
  }

  void drain() const {
    char buf[65536];
    while (::read(out, buf, sizeof buf) > 0) {
    }
  }

  int finish() {
    if (in >= 0) close(in);
    in = -1;
    drain();
    close(out);
    out = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

std::string frame_of(const std::string& payload) {
  return le32(static_cast<std::uint32_t>(payload.size())) + payload;
}

void warm(benchmark::State& state, const char* exe) {
  Child c = Child::spawn({exe, g_model, "--threads", std::to_string(g_threads)});
  c.read_frame();
  const std::string request = frame_of(g_audio);
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    c.write_all(request);
    reply_bytes = c.read_frame().size();
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  if (c.finish() != 0) state.SkipWithError("worker failed");
}

void cold_worker(benchmark::State& state, const char* name, const char* exe) {
  const std::string request = frame_of(g_audio);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Child c = Child::spawn({exe, g_model, "--threads", std::to_string(g_threads)});
    c.read_frame();
    c.write_all(request);
    c.read_frame();
    if (c.finish() != 0) {
      state.SkipWithError("worker failed");
      break;
    }
    note_cold(name, start);
  }
}

// flash_attention: whisper-cli's default is on; the worker runs with it off,
// so only the run without it compares like with like.
void cold_cli(benchmark::State& state, const char* name, bool flash_attention) {
  const std::string cli = WHISPER_CLI_EXE;
  if (cli.empty() || access(cli.c_str(), X_OK) != 0) {
    state.SkipWithError("whisper-cli not built");
    return;
  }
  // The worker's settings: greedy, one candidate, Chinese, no fallback,
  // segments of at most 70 characters, non-speech tokens suppressed.
  std::vector<std::string> args{
      cli,   "-m", g_model, "-f", g_audio_path, "-t", std::to_string(g_threads),
      "-l",  "zh", "-bs",   "1",  "-bo",        "1",  "-nf",
      "-ml", "70", "-sns",  "-np"};
  if (!flash_attention) args.push_back("-nfa");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Child c = Child::spawn(args);
    if (c.finish() != 0) {
      state.SkipWithError("whisper-cli failed");
      break;
    }
    note_cold(name, start);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) {
      g_model = argv[++i];
    } else if (a == "--audio" && i + 1 < argc) {
      g_audio_path = argv[++i];
    } else if (a == "--threads" && i + 1 < argc) {
      g_threads = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  // The workers keep their verified-model records in a folder of this run:
  // the first cold start of each hashes the model, every later one finds
  // the record, as on a user's machine.
  char cache_tmpl[] = "/tmp/vocalis-bench-cache-XXXXXX";
  if (mkdtemp(cache_tmpl) == nullptr) return 1;
  setenv("XDG_CACHE_HOME", cache_tmpl, 1);
  if (g_audio_path.empty()) {
    g_audio = make_tone_wav(10.0);
    char tmpl[] = "/tmp/vocalis-bench-XXXXXX.wav";
    int fd = mkstemps(tmpl, 4);
    if (fd < 0 ||
        ::write(fd, g_audio.data(), g_audio.size()) != static_cast<ssize_t>(g_audio.size()))
      return 1;
    close(fd);
    g_audio_path = tmpl;
  } else {
    std::ifstream f(g_audio_path, std::ios::binary);
    g_audio.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  auto samples = rp::parse_wav(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(g_audio.data()), g_audio.size()));
  if (!samples) {
    std::fprintf(stderr, "audio must be a 16 kHz mono 16-bit WAV of at most 30 s\n");
    return 1;
  }

  benchmark::RegisterBenchmark("warm/vocalis-fast", warm, VOCALIS_FAST_EXE)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("warm/vocalis", warm, VOCALIS_EXE)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("cold/vocalis-fast", cold_worker, "cold/vocalis-fast",
                               VOCALIS_FAST_EXE)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("cold/vocalis", cold_worker, "cold/vocalis", VOCALIS_EXE)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("cold/whisper-cli-nfa", cold_cli, "cold/whisper-cli-nfa", false)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("cold/whisper-cli", cold_cli, "cold/whisper-cli", true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  int bargc = static_cast<int>(rest.size());
  benchmark::Initialize(&bargc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Best cold runs against each other: vocalis-fast over whisper-cli with the
  // worker's settings (flash attention off), and over whisper-cli's defaults.
  auto best = [](const char* name) {
    auto it = g_best_cold_ms.find(name);
    return it == g_best_cold_ms.end() ? 0.0 : it->second;
  };
  std::error_code ignored;
  std::filesystem::remove_all(cache_tmpl, ignored);
  const double fast = best("cold/vocalis-fast");
  for (const char* cli : {"cold/whisper-cli-nfa", "cold/whisper-cli"}) {
    if (fast > 0 && best(cli) > 0)
      std::printf("cold ratio vocalis-fast / %s: %.0f ms / %.0f ms = %.2f\n", cli + 5, fast,
                  best(cli), fast / best(cli));
  }
  return 0;
}
