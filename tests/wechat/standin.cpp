// A stand-in for the Windows-only WeChat helpers (wechat-watch and
// wechat-capture), built under both names for the tests and never installed.
//
// Each call reads the scenario file named by WECHAT_WATCH_SCENARIO (for
// wechat-watch) or WECHAT_CAPTURE_SCENARIO (for wechat-capture): a JSON array
// of steps, one per call in order (the last one repeats). A step may hold
//   "stdout", "stderr"  texts written to the outputs,
//   "pad_stdout"        a byte count: stdout is padded with spaces to it,
//   "exit"              the exit code (0 when absent),
//   "sleep_ms"          a sleep before anything is written,
//   "grandchild"        true: a child that sleeps 120 s holding stdout open.
// Every call appends one JSON line to the file named by WECHAT_STANDIN_LOG:
// the program name, its arguments, the decoded request (wechat-watch) and
// which proxy variables it was given.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.size() >= 1 && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// The call's number (0 first), counted in a file beside the scenario.
std::size_t next_call(const std::string& scenario) {
  const std::string counter = scenario + ".calls";
  int fd = open(counter.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return 0;
  flock(fd, LOCK_EX);
  char buf[32] = {};
  ssize_t got = pread(fd, buf, sizeof buf - 1, 0);
  std::size_t n = got > 0 ? std::strtoul(buf, nullptr, 10) : 0;
  std::string next = std::to_string(n + 1);
  // A count not written only repeats this step of the scenario.
  [[maybe_unused]] const bool counted =
      ftruncate(fd, 0) == 0 &&
      pwrite(fd, next.data(), next.size(), 0) == static_cast<ssize_t>(next.size());
  flock(fd, LOCK_UN);
  close(fd);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argv[0];
  program = program.substr(program.rfind('/') + 1);
  const bool watch = program.find("wechat-watch") != std::string::npos;

  json line = json::object();
  line["program"] = watch ? "wechat-watch" : "wechat-capture";
  line["argv"] = json::array();
  for (int i = 1; i < argc; ++i) line["argv"].push_back(argv[i]);
  if (watch && argc == 2) line["request"] = base64_decode(argv[1]);
  line["proxy_env"] = json::array();
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    if (std::getenv(name)) line["proxy_env"].push_back(name);
  }
  if (const char* log = std::getenv("WECHAT_STANDIN_LOG")) {
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd >= 0) {
      const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      // The test reads what the log holds; a line not written fails it there.
      [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
      close(fd);
    }
  }

  const char* scenario_env =
      std::getenv(watch ? "WECHAT_WATCH_SCENARIO" : "WECHAT_CAPTURE_SCENARIO");
  if (!scenario_env) {
    std::cerr << "no scenario\n";
    return 3;
  }
  const std::string scenario = scenario_env;
  json steps = json::parse(read_file(scenario), nullptr, false);
  if (!steps.is_array() || steps.empty()) {
    std::cerr << "bad scenario\n";
    return 3;
  }
  const std::size_t call = next_call(scenario);
  const json& step = steps[std::min(call, steps.size() - 1)];

  if (step.value("grandchild", false) && fork() == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    _exit(0);
  }
  if (auto ms = step.value("sleep_ms", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::string out = step.value("stdout", "");
  if (auto pad = step.value("pad_stdout", std::size_t{0}); pad > out.size()) {
    out.append(pad - out.size(), ' ');
  }
  std::cout << out << std::flush;
  std::cerr << step.value("stderr", "") << std::flush;
  return step.value("exit", 0);
}
