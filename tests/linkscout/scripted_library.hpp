/*
 * A Script holds queued outcomes and the log of calls; a StepClock holds the time. ScriptedLibrary
 * hands out ScriptedResolvers that all refer to the same Script and clock, so steps are consumed
 * in call order across resolvers. Each operation logs itself first, then takes the front step of
 * the queue under its own name. A test queues steps before the run and reads calls, resolvers and
 * sleeps after it.
 */
#pragma once
// A stand-in stream-resolving library whose operations answer from scripts,
// on a clock whose time moves only by the waits and hangs of the run.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "linkscout/streams/library.hpp"
#include "linkscout/streams/stream.hpp"
#include "plumacast/os/clock.hpp"

namespace linkscout::testing {

using streams::Value;

// Virtual time: a sleep or a wait with a deadline moves the time to it.
class StepClock final : public plumacast::os::Clock {
 public:
  plumacast::os::SteadyTime now() const override { return start_ + elapsed_; }
  plumacast::os::SystemTime system_now() const override {
    // Wall time starts at the clock's epoch and grows by the same elapsed_ as now(), so the two
    // never drift apart.
    return plumacast::os::SystemTime{} +
           std::chrono::duration_cast<plumacast::os::SystemTime::duration>(elapsed_);
  }
  bool sleep_until(std::stop_token, plumacast::os::SteadyTime deadline) override {
    move_to(deadline);
    // Records the length asked for, measured from the time before the move. With now at 5 s and a
    // deadline at 7 s this stores 2000 ms; a deadline already past gives a negative length while
    // the time stays put.
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_before_));
    return true;
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, std::stop_token,
                  plumacast::os::SteadyTime deadline, plumacast::os::PredicateRef ready) override {
    // A condition that already holds costs no time. Otherwise the whole wait passes at once and
    // the condition is read again; the lock and the condition variable are not touched, so nothing
    // can wake this early.
    if (ready()) return true;
    move_to(deadline);
    return ready();
  }
  void advance(plumacast::os::Duration d) { elapsed_ += d; }
  // Seconds since the start.
  double seconds() const { return std::chrono::duration<double>(elapsed_).count(); }

  std::vector<std::chrono::milliseconds> sleeps;

 private:
  void move_to(plumacast::os::SteadyTime deadline) {
    // Must be taken before elapsed_ changes, since now() is computed from elapsed_ and sleep_until
    // needs the old time.
    now_before_ = now();
    // Time never runs backwards: an earlier deadline leaves it as it is.
    if (deadline > now()) elapsed_ = deadline - start_;
  }
  // now() begins at 1000 hours, not at zero, while seconds() begins at 0.
  plumacast::os::SteadyTime start_ = plumacast::os::SteadyTime{} + std::chrono::hours(1000);
  plumacast::os::SteadyTime now_before_{};
  plumacast::os::Duration elapsed_{0};
};

struct Hang {};  // takes the whole time-out, then fails as a time-out
struct Failure {
  std::string message;
};
using Step = std::variant<Value, Failure, Hang>;

struct Call {
  std::string op;
  std::string argument;  // address, or the quality word of the stream step
  // Stays 0 for the stream step, which has no time-out of its own.
  long timeout_ms = 0;
  double at = 0;  // clock seconds when it started
  streams::Headers headers;
};

struct Script {
  // Keyed by operation only, not by platform word: two resolvers calling web_fetch draw from one
  // queue.
  std::map<std::string, std::deque<Step>> steps;  // per operation name
  std::vector<Call> calls;
  // One entry per resolver handed out, with the options it was asked for; unknown words leave
  // none.
  std::vector<std::pair<std::string, streams::ResolverOptions>> resolvers;

  void add(const std::string& op, Step step) { steps[op].push_back(std::move(step)); }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
  }
};

// Keeps references to the script and the clock, so both must outlive it.
class ScriptedResolver final : public streams::Resolver {
 public:
  ScriptedResolver(Script& script, StepClock& clock, std::string word)
      : script_(script), clock_(clock), word_(std::move(word)) {}

  plumacast::base::Result<Value> web_fetch(std::string_view a, streams::Timeout t) override {
    return answer("web_fetch", a, t);
  }
  plumacast::base::Result<Value> web_fetch_raw(std::string_view a, streams::Timeout t) override {
    return answer("web_fetch_raw", a, t);
  }
  plumacast::base::Result<Value> app_fetch(std::string_view a, streams::Timeout t) override {
    return answer("app_fetch", a, t);
  }
  plumacast::base::Result<Value> app_fetch_raw(std::string_view a, streams::Timeout t) override {
    return answer("app_fetch_raw", a, t);
  }
  plumacast::base::Result<Value> stream_step(const Value& data, std::string_view quality) override {
    // With nothing queued, the real stream step runs on the data under this resolver's word, so a
    // test scripts it only to replace its result. The call is logged here because answer() is
    // bypassed.
    if (script_.steps["stream_step"].empty()) {
      script_.calls.push_back({"stream_step", std::string(quality), 0, clock_.seconds(), {}});
      return streams::stream_step(word_, data, quality);
    }
    // A Hang queued here fails as a time-out but moves no time, as the time-out passed is zero.
    return answer("stream_step", quality, streams::Timeout(0));
  }
  plumacast::base::Result<std::string> page_request(std::string_view a, const streams::Headers& h,
                                                    streams::Timeout t) override {
    auto r = answer("page_request", a, t, h);
    if (!r) return plumacast::base::fail(r.error());
    // A string step is the page text as it stands; any other value is served as its JSON text.
    return r->is_string() ? r->get<std::string>() : r->dump();
  }

 private:
  plumacast::base::Result<Value> answer(const std::string& op, std::string_view argument,
                                        streams::Timeout t, const streams::Headers& headers = {}) {
    // Logged before the outcome is known, so failed and unscripted calls show up too, and at is
    // the time before a hang.
    script_.calls.push_back(
        {op, std::string(argument), static_cast<long>(t.count()), clock_.seconds(), headers});
    auto& queue = script_.steps[op];
    // Running out of steps is a failure naming the operation, not a default answer, so an
    // unplanned call shows in the result.
    if (queue.empty()) return plumacast::base::fail("script has no answer for " + op);
    Step step = std::move(queue.front());
    queue.pop_front();
    if (auto* v = std::get_if<Value>(&step)) return std::move(*v);
    if (auto* f = std::get_if<Failure>(&step)) return plumacast::base::fail(f->message);
    // Only a Hang gets this far: with a 12 s time-out the clock reads 12 s more afterwards.
    clock_.advance(t);
    return plumacast::base::fail("网络请求超时");
  }

  Script& script_;
  StepClock& clock_;
  std::string word_;
};

class ScriptedLibrary final : public streams::Library {
 public:
  ScriptedLibrary(Script& script, StepClock& clock) : script_(script), clock_(clock) {}
  std::unique_ptr<streams::Resolver> resolver_for(
      std::string_view word, const streams::ResolverOptions& options) override {
    bool known = false;
    for (auto w : streams::platform_words()) known = known || w == word;
    // An unknown platform word gets a null resolver and is not recorded.
    if (!known) return nullptr;
    script_.resolvers.emplace_back(std::string(word), options);
    return std::make_unique<ScriptedResolver>(script_, clock_, std::string(word));
  }

 private:
  Script& script_;
  StepClock& clock_;
};

}  // namespace linkscout::testing
