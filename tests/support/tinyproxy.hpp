/*
 * The constructor picks a port, writes a configuration into its own temporary folder, starts the
 * program and polls until the port accepts connections. A failed start does not throw, so callers
 * check ready() before they use address(). The destructor terminates the child and waits for it,
 * and log() rereads the log file on each call.
 */
#pragma once
// A real tinyproxy on a free loopback port, logging to a file of its own.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "loopback.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace plumacast::test_support {

class Tinyproxy {
 public:
  Tinyproxy() : dir_("plumacast-tinyproxy") {
    port_ = free_loopback_port();
    const std::filesystem::path conf = dir_.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                        << "Timeout 10\nMaxClients 8\nLogLevel Info\nLogFile \""
                        << (dir_.path() / "tinyproxy.log").string() << "\"\n";
    const std::string conf_text = conf.string();
    // The -d option keeps tinyproxy in the foreground, so pid_ stays the process that the
    // destructor signals and reaps.
    char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"),
                    const_cast<char*>("-c"), const_cast<char*>(conf_text.c_str()), nullptr};
    if (::posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Sleeps at most 100 times 50 ms, about 5 seconds, and not at all when the spawn failed.
    for (int i = 0; i < 100 && pid_ > 0 && !port_accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool ready() const { return pid_ > 0 && port_accepts(port_); }
  // "127.0.0.1:port", without a scheme.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream in(dir_.path() / "tinyproxy.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace plumacast::test_support
