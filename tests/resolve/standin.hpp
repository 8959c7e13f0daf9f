#pragma once
// The linkscout stand-in in a helper folder of its own, made the helper
// lookup's base for as long as the fixture lives.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/resolve/host_lookup.hpp"

namespace plumacast::test_support {

class LinkscoutStandIn {
 public:
  LinkscoutStandIn() : dir_("plumacast-linkscout") {
    std::filesystem::copy_file(
        std::filesystem::path(PLUMACAST_SOURCE_DIR) / "tests/resolve/standin/linkscout", program());
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    os::set_lookup_base(dir_.path());
    // The names in the stand-in's answers are looked up in a hosts file of
    // the fixture's own, never in DNS; `map_host` adds to it.
    { std::ofstream created(hosts_file()); }
    resolve::net::set_host_lookup(resolve::net::hosts_file_lookup(hosts_file()));
  }
  ~LinkscoutStandIn() {
    resolve::net::set_host_lookup(nullptr);
    os::set_lookup_base(std::nullopt);
    // A grandchild a failed test left behind must not outlive it.
    if (auto pid = grandchild_pid()) ::kill(*pid, SIGKILL);
  }
  LinkscoutStandIn(const LinkscoutStandIn&) = delete;
  LinkscoutStandIn& operator=(const LinkscoutStandIn&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path hosts_file() const { return dir_.path() / "hosts"; }
  // A hosts-file line: `name` resolves to `address` (one of its addresses
  // when given again).
  void map_host(const std::string& name, const std::string& address) {
    std::ofstream(hosts_file(), std::ios::app) << address << " " << name << "\n";
  }
  std::filesystem::path program() const { return dir_.path() / "linkscout"; }

  // The next calls print this, end with this code, ...
  void out(const std::string& text) { write("scenario.out", text); }
  void err(const std::string& text) { write("scenario.err", text); }
  // What calls about this address print instead of `out`.
  void out_for(const std::string& address, const std::string& text) {
    std::string key = address;
    for (char& c : key) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '_';
    }
    write(("answer-" + key + ".out").c_str(), text);
  }
  void exit_code(int code) { write("scenario.exit", std::to_string(code)); }
  void sleep_seconds(double s) { write("scenario.sleep", std::to_string(s)); }
  void grandchild() { write("scenario.grandchild", ""); }
  void clear() {
    for (const char* f : {"scenario.out", "scenario.err", "scenario.exit", "scenario.sleep",
                          "scenario.grandchild", "calls.log", "grandchild.pid"}) {
      std::filesystem::remove(dir() / f);
    }
    std::vector<std::filesystem::path> answers;
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
      if (entry.path().filename().string().starts_with("answer-")) answers.push_back(entry.path());
    }
    for (const auto& p : answers) std::filesystem::remove(p);
  }

  // "start PID" and "end PID" lines in call order.
  std::vector<std::string> log() const { return lines(dir() / "calls.log"); }
  // The arguments and proxy variables of every call, by process id.
  struct Call {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
      if (!entry.path().filename().string().starts_with("call-")) continue;
      Call call;
      for (const std::string& line : lines(entry.path())) {
        if (line.starts_with("arg=")) call.args.push_back(line.substr(4));
        if (line.starts_with("env ")) {
          const auto eq = line.find('=');
          call.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
        }
      }
      out.push_back(std::move(call));
    }
    return out;
  }
  std::optional<pid_t> grandchild_pid() const {
    auto l = lines(dir() / "grandchild.pid");
    if (l.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(l[0]));
  }
  // Whether a process of this folder (the stand-in or its grandchild) runs.
  bool any_running() const {
    // "[/]…" so the shell that runs pgrep does not match itself.
    const std::string command = "pgrep -f '[/]" + dir().string().substr(1) + "' > /dev/null";
    return std::system(command.c_str()) == 0;
  }
  // Waits up to `limit` for the folder's processes to be gone.
  bool none_running_within(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (any_running()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  void write(const char* name, const std::string& text) {
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  static std::vector<std::string> lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
};

}  // namespace plumacast::test_support
