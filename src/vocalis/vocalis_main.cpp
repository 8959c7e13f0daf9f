/*
 * Runs a worker process that answers framed requests on standard input with framed replies on
 * standard output. main wraps run, which parses the arguments, checks the model file, starts
 * either the processor or the GPU path and hands it to the shared serve loop through a callback.
 * Errors travel upward as return values and stop the loop, so a request that fails ends the
 * process instead of getting an error reply. The thread count is the only setting that requests
 * can change while the loop runs.
 */
#include "vocalis/vocalis_main.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <exception>

#include "vocalis/model_pin.hpp"
#include "vocalis/recognizer.hpp"
#include "vocalis/vocalis_gpu.hpp"

namespace vocalis {

namespace rp = vocalis;

// Takes one optional sign and then digits only, so a lone "+" is refused. Leading zeros are
// harmless: "0016" adds up to 16 and is accepted like "16".
std::optional<int> parse_thread_arg(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the next multiplication starts from at most 2147483648 and
    // stays far inside 64 bits however long the text is.
    if (value > (negative ? 2147483648LL : 2147483647LL)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < rp::kMinThreads || value > rp::kMaxThreads) return std::nullopt;
  return static_cast<int>(value);
}

plumacast::base::Result<Args> parse_args(std::span<const char* const> argv) {
  if (argv.size() < 2) return plumacast::base::fail("model path missing");
  Args args;
  args.model_path = argv[1];
  for (std::size_t i = 2; i < argv.size(); ++i) {
    std::string_view word = argv[i];
    if (!rp::is_valid_utf8(word)) return plumacast::base::fail("option word is not UTF-8");
    if (word == "--threads") {
      if (i + 1 >= argv.size()) return plumacast::base::fail("thread value missing");
      // The word after the option is taken as its value whatever it looks like, so "--threads
      // --gpu-dir" fails as an invalid number. When an option is repeated, the last value wins.
      std::string_view value = argv[++i];
      if (!rp::is_valid_utf8(value)) return plumacast::base::fail("thread value is not UTF-8");
      auto threads = parse_thread_arg(value);
      if (!threads) return plumacast::base::fail("thread value invalid");
      args.threads = *threads;
    } else if (word == "--gpu-dir") {
      if (i + 1 >= argv.size()) return plumacast::base::fail("GPU folder missing");
      // Taken as raw bytes with no UTF-8 check, like the model path. Even an empty value sets the
      // optional and so selects GPU mode.
      args.gpu_dir = argv[++i];
    } else {
      return plumacast::base::fail("unknown argument");
    }
  }
  return args;
}

plumacast::base::Result<std::vector<std::uint8_t>> load_checked_model(
    const std::string& path, std::uint64_t expected_size, std::string_view expected_sha256) {
  auto model = check_model(path, ModelPin{expected_size, expected_sha256}, std::nullopt, {});
  if (!model) return std::unexpected(model.error());
  return std::move(model->bytes);
}

plumacast::base::Status serve(rp::InputReader& in, rp::OutputWriter& out, std::string_view backend,
                              int threads, const Transcribe& transcribe) {
  // Sent before the first read, so the other side can wait for it before it sends work.
  if (auto st = rp::write_frame(out, rp::ready_message(backend, threads)); !st) return st;
  int current = threads;
  for (;;) {
    auto frame = rp::read_frame(in);
    if (!frame) return std::unexpected(frame.error());
    // End of input is the normal way out and gives exit code 0.
    if (!*frame) {
      (void)out.flush();
      return {};
    }
    const std::string& payload = **frame;
    // A WAV file starts with the bytes RIFF, so an opening brace is enough to tell a thread
    // request from audio.
    if (payload.front() == '{') {
      auto n = rp::parse_thread_request(payload);
      if (!n) return std::unexpected(n.error());
      if (auto st = rp::write_frame(out, rp::thread_reply(*n)); !st) return st;
      // Applies from the next chunk on; the count in the ready frame is not sent again.
      current = *n;
      continue;
    }
    // Declared outside the inner block so that the decoded samples and the sentences are released
    // before the write, which may wait on a slow reader.
    std::string reply;
    {
      auto samples = rp::parse_wav(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
      if (!samples) return std::unexpected(samples.error());
      auto silent = rp::is_silent(*samples);
      if (!silent) return std::unexpected(silent.error());
      // Silence is answered with an empty sentence list and never reaches the model.
      if (*silent) {
        reply = rp::recognition_reply(backend, {}, true);
      } else {
        auto sentences = transcribe(*samples, current);
        if (!sentences) return std::unexpected(sentences.error());
        reply = rp::recognition_reply(backend, *sentences, false);
      }
    }
    if (auto st = rp::write_frame(out, reply); !st) return st;
  }
}

plumacast::base::Status serve_cpu(int threads, Recognizer& recognizer) {
  auto in = rp::InputReader::from_fd(STDIN_FILENO);
  auto out = rp::OutputWriter::to_fd(STDOUT_FILENO);
  // serve runs to its end inside this call, so the lambda may hold the recognizer by reference.
  return serve(in, out, "cpu", threads, [&recognizer](std::span<const float> samples, int n) {
    return recognizer.transcribe(samples, n);
  });
}

plumacast::base::Status serve_gpu(int threads, vocalis::GpuRuntime& runtime) {
  auto in = rp::InputReader::from_fd(STDIN_FILENO);
  auto out = rp::OutputWriter::to_fd(STDOUT_FILENO);
  return serve(in, out, "cuda", threads, [&runtime](std::span<const float> samples, int n) {
    return vocalis::transcribe(runtime, samples, n);
  });
}

namespace {

// Both take the checked model by value: its bytes are released on return,
// once the context holds the model.
plumacast::base::Result<Recognizer> start_cpu(CheckedModel model) {
  if (model.digest_computed) return Recognizer::create(model.bytes);
  // Without a computed digest the model is loaded from the open descriptor, not from model.bytes.
  // The unchanged check comes after the load, so a change made during the read is noticed too and
  // the loaded recognizer is dropped.
  auto loaded = Recognizer::create_from_file(model.fd.get(), kModelSize);
  if (loaded && !still_unchanged(model))
    return plumacast::base::fail("model changed while loading");
  return loaded;
}

plumacast::base::Result<vocalis::GpuRuntime> start_gpu(
    const std::string& folder, CheckedModel model,
    const plumacast::review::gpu::Manifest& manifest) {
  // A build that offers no set ends the worker the way a GPU start that
  // fails does, never with a silent processor run.
  if (!manifest.offered()) return plumacast::base::fail("GPU mode unavailable");
  // init needs the whole model in memory, and this local keeps the bytes alive until it returns.
  auto bytes = take_bytes(model);
  if (!bytes) return std::unexpected(bytes.error());
  return vocalis::init(folder, *bytes, manifest);
}

plumacast::base::Status run(int argc, char** argv,
                            const plumacast::review::gpu::Manifest& gpu_manifest) {
  auto args = parse_args(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (!args) return std::unexpected(args.error());
  // Comes before any model is loaded, because standard error is kept for the single failure line.
  silence_library_log();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto model =
      check_model(args->model_path, ModelPin{kModelSize, kModelSha256}, default_record_dir(), now);
  if (!model) return std::unexpected(model.error());
  if (args->gpu_dir) {
    // The runtime lives in this scope, so it outlasts the serve loop and is torn down before main
    // reports the result.
    auto runtime = start_gpu(*args->gpu_dir, std::move(*model), gpu_manifest);
    if (!runtime) return std::unexpected(runtime.error());
    return serve_gpu(args->threads, *runtime);
  }
  auto recognizer = start_cpu(std::move(*model));
  if (!recognizer) return std::unexpected(recognizer.error());
  return serve_cpu(args->threads, *recognizer);
}

}  // namespace

int main(int argc, char** argv, const plumacast::review::gpu::Manifest& gpu_manifest) {
  // A closed reply pipe must show as a write error, not kill the worker.
  std::signal(SIGPIPE, SIG_IGN);
  plumacast::base::Status result;
  try {
    result = run(argc, argv, gpu_manifest);
  } catch (...) {
    result = plumacast::base::fail("unexpected exception");
  }
  if (result) return 0;
  std::string_view line = rp::kFailureLine;
  std::size_t done = 0;
  // A short write resumes at done and an interrupted one is retried; any other failure gives up on
  // the text, and the exit code still tells the caller.
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return 1;
}

}  // namespace vocalis
