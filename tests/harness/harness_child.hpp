#pragma once
// plumacast_harness as the slow tests run it: a child fed one input line at
// a time whose output lines are collected as they come, the one-shot runs
// of the harness and of the media tools, and a test base with a data folder
// whose settings point at the system's ffmpeg.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../store/store_fixture.hpp"
#include "../support/proc_scan.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast::store_test {

// Whether `done` turns true within `limit`, asked every 100 ms.
template <class F>
bool eventually(F&& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A program run to its end with its output captured (five minutes at most:
// the start-up recovery of a killed recording took over two on two
// processors shared with two busy loops).
inline base::Result<os::Captured> run_program(const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::optional<std::string> input = std::nullopt) {
  os::Command cmd(program);
  cmd.args(args);
  os::CaptureOptions options;
  options.timeout = std::chrono::seconds(300);
  options.input = std::move(input);
  return os::run_capture(std::move(cmd), options);
}

inline base::Result<os::Captured> run_harness(const std::vector<std::string>& args,
                                              std::optional<std::string> input = std::nullopt) {
  return run_program(PLUMACAST_HARNESS, args, std::move(input));
}

// The harness running with `args`, fed line by line; its output lines are
// collected. At the end its input is closed and it gets `exit_wait` to end
// by itself before it is killed.
class HarnessChild {
 public:
  HarnessChild(const std::vector<std::string>& args, std::chrono::seconds exit_wait)
      : exit_wait_(exit_wait) {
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
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
    });
  }
  ~HarnessChild() {
    input_ = os::Fd();
    if (child_.pid() > 0 && !child_.wait_for(exit_wait_)) child_.kill_and_wait();
    if (reader_.joinable()) reader_.join();
  }
  HarnessChild(const HarnessChild&) = delete;
  HarnessChild& operator=(const HarnessChild&) = delete;

  bool send(const std::string& line) {
    const std::string framed = line + "\n";
    return ::write(input_.get(), framed.data(), framed.size()) ==
           static_cast<ssize_t>(framed.size());
  }
  // Sends one command and waits (bounded) for the next output line, its reply.
  std::string call(const std::string& line) {
    std::unique_lock lock(mutex_);
    const std::size_t before = lines_.size();
    if (!send(line)) return "write failed";
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return lines_.size() > before; }))
      return "no reply";
    return lines_[before];
  }
  // Waits (bounded) for an output line holding `part`.
  bool wait_for_line(const std::string& part, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  // The exit code (or 128 + signal) once it has ended, within `limit`.
  std::optional<int> exit_code(std::chrono::seconds limit) {
    auto st = child_.wait_for(limit);
    if (!st) return std::nullopt;
    return st->code_or_signal();
  }
  // The end of input, then the exit code.
  std::optional<int> finish(std::chrono::seconds limit = std::chrono::seconds(180)) {
    input_ = os::Fd();
    return exit_code(limit);
  }
  pid_t pid() const { return child_.pid(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::chrono::seconds exit_wait_;
  os::Child child_;
  os::Fd input_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// plumacast_harness commands --tasks; `extra`: more options, such as --helpers DIR.
class TasksHarness : public HarnessChild {
 public:
  explicit TasksHarness(const std::filesystem::path& data,
                        const std::vector<std::string>& extra = {})
      : HarnessChild(args(data, extra), std::chrono::seconds(180)) {}

 private:
  static std::vector<std::string> args(const std::filesystem::path& data,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> out = {"commands", "--data", data.string(), "--tasks"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
};

// A data folder whose settings name the system's ffmpeg and the smallest
// safety line, as the settings form saves them.
class HarnessDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    db_ = data_ / "plumacast.db";
    auto saved = change_settings([](base::json::Value& settings) {
      settings["ffmpeg_path"] = "/usr/bin/ffmpeg";
      settings["min_free_space_gb"] = 0.5;
    });
    ASSERT_NE(saved.find(R"("ffmpeg_path":"/usr/bin/ffmpeg")"), std::string::npos) << saved;
  }
  // The stored settings changed by `edit` and saved through the commands;
  // the save's reply ("" when a run failed).
  std::string change_settings(const std::function<void(base::json::Value&)>& edit) {
    auto snapshot =
        run_harness({"commands", "--data", data_.string()}, R"({"cmd":"get_snapshot","args":{}})"
                                                            "\n");
    if (!snapshot) return "";
    auto parsed = base::json::parse(trimmed(snapshot->out), base::json::Repeats::last_wins);
    if (!parsed) return snapshot->out;
    base::json::Value settings = (*parsed)["ok"]["settings"];
    edit(settings);
    base::json::Value save = base::json::Value::object();
    save["cmd"] = "save_settings";
    save["args"]["settings"] = settings;
    auto saved = run_harness({"commands", "--data", data_.string()}, save.dump() + "\n");
    return saved ? saved->out : "";
  }
  std::string sql(std::string_view q) { return trimmed(sqlite3_output(db_, q)); }
  // No ffmpeg writing below the data folder's recordings is left.
  bool no_ffmpeg_left() {
    return test_support::processes_naming((data_ / "recordings").string()).empty();
  }

  TempDir dir_;
  std::filesystem::path data_;
  std::filesystem::path db_;
};

}  // namespace plumacast::store_test
