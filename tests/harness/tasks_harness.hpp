#pragma once
// plumacast_harness commands --tasks as a running program: fed one command
// line at a time, its replies collected, its exit code at the end of input.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plumacast/os/child_process.hpp"

namespace plumacast::store_test {

// The harness with the tasks, fed line by line; its replies are collected.
class Harness {
 public:
  // `extra`: more options of `commands`, such as --helpers DIR.
  explicit Harness(const std::filesystem::path& data, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"commands", "--data", data.string(), "--tasks"};
    args.insert(args.end(), extra.begin(), extra.end());
    os::Command cmd(PLUMACAST_HARNESS);
    cmd.args(args)
        .stdin_mode(os::Stdio::pipe)
        .stdout_mode(os::Stdio::pipe)
        .stderr_mode(os::Stdio::null);
    auto child = cmd.spawn();
    if (!child) return;
    child_ = std::move(*child);
    input_ = std::move(child_.stdin_pipe());
    reader_ = std::thread([this, out = std::move(child_.stdout_pipe())]() mutable {
      std::string pending;
      char buf[4096];
      for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          std::lock_guard lock(mutex_);
          replies_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
    });
  }
  ~Harness() {
    input_ = os::Fd();
    if (child_.pid() > 0 && !child_.wait_for(std::chrono::seconds(180))) child_.kill_and_wait();
    if (reader_.joinable()) reader_.join();
  }
  // Sends one command and waits (bounded) for its reply.
  std::string call(const std::string& line) {
    std::unique_lock lock(mutex_);
    const std::size_t before = replies_.size();
    const std::string framed = line + "\n";
    if (::write(input_.get(), framed.data(), framed.size()) != static_cast<ssize_t>(framed.size()))
      return "write failed";
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return replies_.size() > before; }))
      return "no reply";
    return replies_[before];
  }
  // The end of input; the exit code of the safe shutdown.
  std::optional<int> finish() {
    input_ = os::Fd();
    auto st = child_.wait_for(std::chrono::seconds(180));
    if (!st) return std::nullopt;
    return st->code_or_signal();
  }

 private:
  os::Child child_;
  os::Fd input_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> replies_;
};

}  // namespace plumacast::store_test
