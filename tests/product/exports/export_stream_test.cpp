// The hand-over of export rows from the reading thread to the writers: all
// rows in order across batches while the reader is still at work, the
// reader's end after its last row, and each side stopping the other.

#include "plumacast/product/exports/export_stream.hpp"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace plumacast::product::exports {
namespace {

// Rows whose first cell is their number and whose promotion id is `tag`.
class Rows {
 public:
  EventCells next(std::string_view tag = "p") {
    store::ProductEventFields e;
    e.promotion_id = tag;
    e.event_utc = "2024-05-01T04:00:00Z";
    return builder_.next(e);
  }

 private:
  RowBuilder builder_{{}};
};

std::vector<std::string> numbers_of(const RowStream& stream, base::Status& end) {
  std::vector<std::string> seen;
  end = stream.for_each([&](const EventCells& row) -> base::Status {
    seen.emplace_back(row[0]);
    return {};
  });
  return seen;
}

TEST(RowStream, HandsOverEveryRowInOrderThenTheReadersEnd) {
  // Counts around the batch size, and a reader that fails after its rows.
  struct Case {
    int rows;
    bool reader_fails;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{255, false}, Case{256, false},
                       Case{257, false}, Case{2000, false}, Case{700, true}}) {
    RowStream stream;
    std::jthread reader([&] {
      Rows rows;
      for (int i = 0; i < c.rows; ++i) EXPECT_TRUE(stream.push(rows.next()));
      stream.finish(c.reader_fails ? base::Status(base::fail("读取失败")) : base::Status());
    });
    base::Status end;
    const auto seen = numbers_of(stream, end);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.rows)) << c.rows;
    for (int i = 0; i < c.rows; ++i) ASSERT_EQ(seen[i], std::to_string(i + 1));
    EXPECT_EQ(end.has_value(), !c.reader_fails) << c.rows;
    if (c.reader_fails) {
      EXPECT_EQ(end.error().message, "读取失败");
    }
    EXPECT_EQ(stream.size(), static_cast<std::size_t>(c.rows));
    // A second walk (the CSV after the workbook) sees the same rows.
    base::Status again;
    EXPECT_EQ(numbers_of(stream, again), seen);
  }
}

TEST(RowStream, AWriterThatGivesUpStopsTheReader) {
  RowStream stream;
  int pushed = 0;
  std::jthread reader([&] {
    Rows rows;
    while (stream.push(rows.next())) ++pushed;
    stream.finish(base::fail("stopped"));
  });
  int visited = 0;
  auto st = stream.for_each([&](const EventCells&) -> base::Status {
    if (++visited == 300) return base::fail("disk full");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "disk full");
  stream.cancel();
  reader.join();
  EXPECT_GE(pushed, 300);
}

TEST(RowStream, AReadersExceptionIsThrownToTheWriterAfterItsRows) {
  RowStream stream;
  std::jthread reader([&] {
    Rows rows;
    for (int i = 0; i < 300; ++i) stream.push(rows.next());
    stream.finish(std::make_exception_ptr(std::runtime_error("boom")));
  });
  int visited = 0;
  EXPECT_THROW(stream.for_each([&](const EventCells&) -> base::Status {
    ++visited;
    return {};
  }),
               std::runtime_error);
  EXPECT_EQ(visited, 300);
}

}  // namespace
}  // namespace plumacast::product::exports
