#pragma once
// The rows of an export handed from the thread that reads the events to the
// writers while the rest are still being read, so that reading a long live
// and filling the workbook overlap. Every row stays held until the stream
// is dropped: the CSV file is written from the same rows afterwards.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/product/exports/export_rows.hpp"

namespace plumacast::product::exports {

class RowStream {
 public:
  RowStream() = default;
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  // Reading side, one thread. Rows are handed over in batches; false once
  // the writers gave up, when reading on would be wasted.
  bool push(EventCells row);
  // The reader's last word: how its walk ended. Rows not yet handed over
  // are handed over first.
  void finish(base::Status status);
  // The same for a reader that threw: the writers' walk throws it again.
  void finish(std::exception_ptr thrown);

  // Writing side. The reader sees `push` fail from now on.
  void cancel() { cancelled_ = true; }
  // Visits every row in order, waiting for the reader as needed. Returns the
  // visit's failure, or else how the reader ended once all rows before its
  // end were visited (its exception thrown again).
  base::Status for_each(const std::function<base::Status(const EventCells&)>& visit) const;
  // The rows handed over so far; all of them once `for_each` returned.
  std::size_t size() const;

 private:
  static constexpr std::size_t kBatch = 256;

  void hand_over();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // A batch never changes once handed over, so the writers read it without
  // the lock.
  std::vector<std::unique_ptr<const std::vector<EventCells>>> batches_;
  std::size_t count_ = 0;
  std::optional<base::Status> end_;
  std::exception_ptr thrown_;
  std::vector<EventCells> pending_;
  std::atomic<bool> cancelled_ = false;
};

}  // namespace plumacast::product::exports
