#include "plumacast/logins/profile_clear.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace plumacast::logins {

namespace {

// The one answer of a profile clearing, or the news that its sender went
// away unanswered.
struct Answer {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<bool> value;
  bool dropped = false;
};

// Lives as long as the last copy of the sender; going without an answer
// counts as dropped.
struct Reply {
  explicit Reply(std::shared_ptr<Answer> a) : answer(std::move(a)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { finish(std::nullopt); }
  void finish(std::optional<bool> ok) {
    std::lock_guard lock(answer->mutex);
    if (answer->value || answer->dropped) return;
    if (ok) {
      answer->value = ok;
    } else {
      answer->dropped = true;
    }
    answer->cv.notify_all();
  }
  std::shared_ptr<Answer> answer;
};

}  // namespace

base::Result<ClearAnswer> clear_and_wait(resolve::LoginWindow& window, os::Clock& clock,
                                         std::stop_token stop, os::Duration wait) {
  auto answer = std::make_shared<Answer>();
  std::weak_ptr<resolve::ClearOutcomeSlot> handed_slot;
  {
    // Only the window holds the sender, so its letting go is seen.
    auto reply = std::make_shared<Reply>(answer);
    auto slot =
        std::make_shared<resolve::ClearOutcomeSlot>([reply](bool ok) { reply->finish(ok); });
    handed_slot = slot;
    if (auto handed = window.clear_profile_data(std::move(slot)); !handed) {
      return std::unexpected(handed.error());
    }
  }
  std::unique_lock lock(answer->mutex);
  clock.wait_for(lock, answer->cv, stop, wait, [&] { return answer->value || answer->dropped; });
  if (answer->value) return *answer->value ? ClearAnswer::cleared : ClearAnswer::failed;
  if (answer->dropped) return ClearAnswer::dropped;
  lock.unlock();
  // The time-out is the answer: the slot is used up, so an engine that
  // finishes later cannot answer a second time.
  if (auto slot = handed_slot.lock()) slot->send(false);
  return ClearAnswer::timed_out;
}

base::Status clear_with_texts(resolve::LoginWindow& window, os::Clock& clock, std::stop_token stop,
                              os::Duration wait, const ClearTexts& texts) {
  auto answer = clear_and_wait(window, clock, std::move(stop), wait);
  if (!answer) return std::unexpected(answer.error());
  switch (*answer) {
    case ClearAnswer::cleared:
      return {};
    case ClearAnswer::failed:
      return base::fail(texts.failed);
    case ClearAnswer::dropped:
      return base::fail(texts.dropped);
    case ClearAnswer::timed_out:
      break;
  }
  return base::fail(texts.timed_out);
}

}  // namespace plumacast::logins
