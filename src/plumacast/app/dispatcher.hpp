#pragma once
// The layer between the page bridge and the command bodies: one invocation
// (name, JSON arguments, calling window) in, one reply out.
//
// The failure texts before a body runs are fixed because the page reads them:
// it retries its first snapshot while the text says "state not managed".

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"

namespace plumacast::app {

// What settles the page's promise: `json` is the value on success, and on
// failure a JSON string holding the error text.
struct Reply {
  bool ok = false;
  std::string json;
};

using ReplyFn = std::function<void(Reply)>;

struct Invocation {
  std::string name;
  base::json::Value args = base::json::Value::object();
  bool bytes_payload = false;  // the bridge delivered raw bytes instead of a JSON object
  std::string window;          // label of the calling window: "main" or "mini"
  ReplyFn reply;
};

// Reads the named arguments of one invocation, with the command layer's
// failure texts. Each reader looks the key up afresh, so the order of calls
// is the order of reading.
class Args {
 public:
  Args(const Invocation& invocation) : inv_(invocation) {}

  base::Result<std::string> text(std::string_view key) const;
  base::Result<bool> boolean(std::string_view key) const;
  base::Result<std::uint32_t> u32(std::string_view key) const;
  base::Result<std::uint64_t> u64(std::string_view key) const;
  base::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  base::Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  base::Result<std::vector<std::string>> text_list(std::string_view key) const;
  base::Result<std::vector<std::uint8_t>> u8_list(std::string_view key) const;
  // A record argument (`Settings`, `Options`) read with its own reader.
  template <class T, class Reader>
  base::Result<T> record(std::string_view key, Reader read) const {
    auto v = lookup(key, false);
    if (!v) return std::unexpected(v.error());
    auto r = read(**v);
    if (!r) return std::unexpected(type_error(key, r.error().message));
    return std::move(*r);
  }

 private:
  template <class T>
  base::Result<T> plain(std::string_view key) const;
  template <class T>
  base::Result<std::optional<T>> maybe(std::string_view key) const;
  // The value under `key`; nullptr when it is absent or null and `optional`.
  base::Result<const base::json::Value*> lookup(std::string_view key, bool optional) const;
  base::Error type_error(std::string_view key, std::string_view message) const;

  const Invocation& inv_;
};

// The text of a window guard's refusal, or nothing when the caller is "main".
base::Status ensure_main_window(const Invocation& inv, std::string_view refusal);
base::Status ensure_main_window_tiktok(const Invocation& inv);
base::Status ensure_main_window_bigo(const Invocation& inv);
base::Status ensure_main_window_taobao(const Invocation& inv);
base::Status ensure_main_window_wechat_watch(const Invocation& inv);
base::Status ensure_main_window_kuaishou(const Invocation& inv);

std::string state_not_managed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// The JSON reply of a body without a value.
inline std::string null_reply() {
  return "null";
}

enum class Run { sync, task };

// The managed state slot: empty until start-up registers the state.
template <class State>
class Managed {
 public:
  void manage(std::shared_ptr<State> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  std::shared_ptr<State> get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<State> state_;
};

// What a command's handler receives: the invocation, its argument reader and
// the managed state (read through `state()`, which fails until registered).
template <class State>
class Call {
 public:
  Call(const Invocation& inv, const Managed<State>& managed)
      : inv_(inv), managed_(managed), args_(inv) {}

  base::Result<std::shared_ptr<State>> state() const {
    auto s = managed_.get();
    if (!s) return base::fail(state_not_managed_text(inv_.name));
    return s;
  }
  const Args& args() const { return args_; }
  const Invocation& invocation() const { return inv_; }
  const std::string& window() const { return inv_.window; }

 private:
  const Invocation& inv_;
  const Managed<State>& managed_;
  Args args_;
};

template <class State>
struct Command {
  std::string_view name;
  Run run = Run::sync;
  // Reads the values in order, runs the body and returns the reply's JSON.
  std::function<base::Result<std::string>(Call<State>&)> handler;
};

// Runs a task of an asynchronous command; the application passes its
// runtime's spawn.
using Spawn = std::function<void(std::function<void()>)>;

// The text a body that threw replies with; `what` is the exception's text
// (made valid UTF-8), empty when it carried none.
std::string body_exception_text(std::string_view command, std::string_view what);

template <class State>
class Dispatcher {
 public:
  // Told once about each body that threw, with the managed state (null when
  // none is registered yet) and the reply's text; it must not throw.
  using FailureLog =
      std::function<void(State* state, std::string_view command, std::string_view text)>;

  Dispatcher(std::vector<Command<State>> commands, Spawn spawn, FailureLog failure_log = {})
      : commands_(std::move(commands)),
        spawn_(std::move(spawn)),
        failure_log_(std::move(failure_log)) {
    for (std::size_t i = 0; i < commands_.size(); ++i) {
      const auto n = commands_[i].name.size();
      min_len_ = std::min(min_len_, n);
      max_len_ = std::max(max_len_, n);
      index_.emplace(commands_[i].name, i);
    }
  }

  Managed<State>& managed() { return managed_; }
  std::size_t size() const { return commands_.size(); }
  const std::vector<Command<State>>& commands() const { return commands_; }

  // False, with no reply, for an unknown name (the shell then answers with
  // not_found_text). Sync commands have replied when this returns; task
  // commands have only been spawned.
  bool dispatch_command(Invocation inv) {
    const auto n = inv.name.size();
    if (n < min_len_ || n > max_len_) return false;
    auto it = index_.find(std::string_view(inv.name));
    if (it == index_.end()) return false;
    const Command<State>& command = commands_[it->second];
    if (command.run == Run::sync) {
      run(command, inv);
    } else {
      auto shared = std::make_shared<Invocation>(std::move(inv));
      spawn_([this, &command, shared] { run(command, *shared); });
    }
    return true;
  }

 private:
  void run(const Command<State>& command, const Invocation& inv) {
    Call<State> call(inv, managed_);
    // A body that throws must still answer (the page's refresh waits for
    // the reply) and must never end the process from a task thread.
    base::Result<std::string> result = base::fail(body_exception_text(command.name, ""));
    bool threw = true;
    try {
      result = command.handler(call);
      threw = false;
    } catch (const std::exception& e) {
      result = base::fail(body_exception_text(command.name, e.what()));
    } catch (...) {
    }
    if (threw && failure_log_) {
      try {
        failure_log_(managed_.get().get(), command.name, result.error().message);
      } catch (...) {
      }
    }
    if (!inv.reply) return;
    if (result) {
      inv.reply(Reply{true, std::move(*result)});
    } else {
      inv.reply(Reply{false, base::json::to_string(result.error().message)});
    }
  }

  std::vector<Command<State>> commands_;
  Spawn spawn_;
  FailureLog failure_log_;
  Managed<State> managed_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::size_t min_len_ = SIZE_MAX;
  std::size_t max_len_ = 0;
};

}  // namespace plumacast::app
