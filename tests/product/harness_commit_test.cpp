// Drains from a hostile page through `plumacast_harness product`: what the
// reader refuses stores nothing, what it takes is stored verbatim, and the
// receipt follows only what the database holds.

#include <gtest/gtest.h>

#include <string>

#include "product_fixture.hpp"

namespace plumacast::product_test {
namespace {

std::string page_entry(int sequence, int ms, const std::string& promotion,
                       const std::string& title) {
  return "{\"sequence\":" + std::to_string(sequence) +
         ",\"kind\":\"page\",\"performance_ms\":" + std::to_string(ms) +
         ",\"captured_at\":\"2026-03-01T10:00:00.000Z\",\"eligible\":true,\"product\":"
         "{\"promotion_id\":\"" +
         promotion + "\",\"title\":\"" + title + "\"}}";
}

std::string drain_line(int through, const std::string& entries) {
  return "commit s1 {\"probe_id\":\"p1\",\"performance_ms\":5000,\"captured_at\":"
         "\"2026-03-01T10:00:00.000Z\",\"delivery\":{\"through_sequence\":" +
         std::to_string(through) + ",\"catalog_revision\":0,\"entries\":[" + entries + "]}}\n";
}

using HarnessCommit = ProductStoreTest;

TEST_P(HarnessCommit, HostileDrainsStoreNothingMalformed) {
  close_store();
  const std::string xss = "<img src=x onerror=alert(1)>";
  std::string input = "receipt s1\n";
  input += drain_line(3, page_entry(1, 0, "A", xss) + "," + page_entry(2, 500, "A", xss) + "," +
                             page_entry(3, 1000, "A", xss));
  input += "receipt s1\n";
  std::string huge = "commit s1 {\"probe_id\":\"" + std::string(20u * 1024 * 1024, 'x') + "\"}\n";
  input += huge;
  input += "commit s1 " + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "\n";
  input += drain_line(4, page_entry(4, 1100, std::string(5 * 1024, '7'), "t"));
  input += drain_line(5, page_entry(5, 1200, std::string(129, '7'), "t"));
  input += "receipt s1\n";
  auto r = store_test::run_program(
      {PLUMACAST_HARNESS, "product", "--data", db_path().parent_path().string()}, input);
  ASSERT_EQ(r.exit_status, 0) << r.output.substr(0, 2000);
  std::vector<std::string> lines;
  std::istringstream out(r.output);
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("{") || line == "null") lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 8u) << r.output.substr(0, 4000);
  EXPECT_EQ(lines[0], "null");
  EXPECT_NE(lines[1].find("\"promotion_id\":\"A\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], R"({"probe_id":"p1","through_sequence":3,"catalog_revision":0})");
  EXPECT_EQ(lines[3],
            R"({"error":"invalid length 20971536, expected a drain of at most 16777216 bytes"})");
  EXPECT_NE(lines[4].find("\"error\""), std::string::npos) << lines[4];
  // An entry whose text is over the reader's bound keeps its place and is
  // rejected, so the batch is stored without it; a 129-byte id passes the
  // reader and is rejected by the commit.
  EXPECT_NE(lines[5].find("\"rejected\":1,"), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find("\"last_sequence\":4}"), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find("\"rejected\":2,"), std::string::npos) << lines[6];
  EXPECT_EQ(lines[7], R"({"probe_id":"p1","through_sequence":5,"catalog_revision":0})");
  EXPECT_EQ(sql("SELECT title FROM product_events;"), xss + "\n");
  EXPECT_EQ(sql("SELECT count(*) FROM product_catalog;"), "1\n");
  EXPECT_EQ(sql("SELECT length(state_json) < 20000 FROM product_delivery_checkpoints;"), "1\n");
  EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Shapes, HarnessCommit, ::testing::Values(store_test::Shape::fresh),
                         store_test::shape_name);

}  // namespace
}  // namespace plumacast::product_test
