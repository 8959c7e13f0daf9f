/*
 * Passes rows from one reading thread to the writers in batches. push collects rows in pending_,
 * which only the reading side touches, and hand_over publishes them under the mutex. finish
 * records the end after the last hand-over, which lets for_each stop waiting.
 */
#include "plumacast/product/exports/export_stream.hpp"

namespace plumacast::product::exports {

bool RowStream::push(EventCells row) {
  pending_.push_back(std::move(row));
  if (pending_.size() >= kBatch) hand_over();
  return !cancelled_;
}

void RowStream::hand_over() {
  if (pending_.empty()) return;
  auto batch = std::make_unique<const std::vector<EventCells>>(std::move(pending_));
  pending_ = {};
  pending_.reserve(kBatch);
  {
    std::lock_guard lock(mutex_);
    count_ += batch->size();
    batches_.push_back(std::move(batch));
  }
  changed_.notify_all();
}

void RowStream::finish(base::Status status) {
  hand_over();
  {
    std::lock_guard lock(mutex_);
    end_ = std::move(status);
  }
  changed_.notify_all();
}

void RowStream::finish(std::exception_ptr thrown) {
  // The exception may be a failed allocation, which handing the last rows
  // over can meet again; the writers then stop earlier, at the same error.
  try {
    hand_over();
  } catch (...) {
  }
  {
    std::lock_guard lock(mutex_);
    thrown_ = std::move(thrown);
    // for_each tests thrown_ before end_, so this empty failure only serves to end the wait.
    end_ = base::fail(std::string());
  }
  changed_.notify_all();
}

base::Status RowStream::for_each(
    const std::function<base::Status(const EventCells&)>& visit) const {
  for (std::size_t next = 0;; ++next) {
    const std::vector<EventCells>* batch = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return next < batches_.size() || end_.has_value(); });
      // The end counts only when no batch is left: 600 rows arrive as 256, 256 and 88, so it is
      // looked at when next is 3.
      if (next == batches_.size()) {
        if (thrown_) std::rethrow_exception(thrown_);
        return *end_;
      }
      // Later hand-overs may move the unique_ptrs inside batches_, but not the vectors they own,
      // so this pointer stays good after unlocking.
      batch = batches_[next].get();
    }
    for (const auto& row : *batch)
      if (auto st = visit(row); !st) return st;
  }
}

std::size_t RowStream::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace plumacast::product::exports
