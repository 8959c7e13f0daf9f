// The observer end to end through plumacast_harness: a hidden WebKitGTK
// window on a loopback live room that presents A (message and badge), B
// (badge only) and A again, drained and committed every 250 ms into a real
// database file.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "../../support/connect_proxy.hpp"
#include "../../support/tls_platforms.hpp"
#include "../live_room_pages.hpp"
#include "../product_fixture.hpp"

namespace plumacast::product_test {
namespace {

// The page reloads itself once between two drains: a new observer
// installation (generation) that must lose nothing already committed.
std::string page_reloading_once() {
  std::string page = store_test::read_file(std::string(PLUMACAST_SOURCE_DIR) +
                                           "/tests/fixtures/product/live_room.html");
  const std::string timeline = R"(<script>
window.addEventListener('load', () => {
  const shop = (id, msg) => __fixture.emit('WebcastLiveShoppingMessage', {method:
      'WebcastLiveShoppingMessage', payload: {msg_type: 2, promotion_id: id,
      common: {room_id: 'room-7', msg_id: msg}}});
  __fixture.present('');
  if (!sessionStorage.getItem('reloaded')) {
    setTimeout(() => { shop('A', 'a1'); __fixture.present('A'); }, 1500);
    setTimeout(() => { sessionStorage.setItem('reloaded', '1'); location.reload(); }, 3500);
  } else {
    setTimeout(() => __fixture.present('A'), 500);
    setTimeout(() => { shop('B', 'b1'); __fixture.present('B'); }, 2000);
  }
});
</script></body>)";
  page.replace(page.rfind("</body>"), 7, timeline);
  return page;
}

class ObserverHarness : public ProductStoreTest {
 protected:
  ObserverHarness() : sites_({"live.douyin.com"}) {}
  void SetUp() override {
    ProductStoreTest::SetUp();
    if (HasFatalFailure()) return;
    sql("UPDATE product_monitor_sessions SET last_confirmed_promotion_id='';");
    ASSERT_TRUE(sites_.ok());
    proxy_ = std::make_unique<test_support::ConnectProxy>(std::set<std::string>{"live.douyin.com"},
                                                          sites_.port());
    sites_.answer("live.douyin.com/888", page_with_timeline(), 200, "text/html; charset=utf-8");
    sites_.answer("live.douyin.com/999", page_reloading_once(), 200, "text/html; charset=utf-8");
    close_store();
  }

  // The page's timeline takes about 10 s after its load; the rest is room
  // for a loaded machine.
  store_test::CliResult observe(const std::string& extra, const std::string& room = "888",
                                int seconds = 20) {
    return store_test::run_program(
        {PLUMACAST_HARNESS, "product", "--data", db_path().parent_path().string(), "--proxy",
         proxy_->address(), "--trust-cert", sites_.ca_file()},
        "observe s1 https://live.douyin.com/" + room + " " + std::to_string(seconds) + extra +
            "\n");
  }

  test_support::TlsPlatforms sites_;
  std::unique_ptr<test_support::ConnectProxy> proxy_;
};

// Error lines other than a late page answer, which a loaded machine may
// give now and then and the next cycle makes good.
std::string commit_errors(const std::string& output) {
  std::string out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{\"error\"") && line.find("页面响应超时") == std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

const std::string kExpected =
    "A|WebcastLiveShoppingMessage|1|a1\nB|PageCurrentPromotion|1|\n"
    "A|WebcastLiveShoppingMessage|2|a2\n";

TEST_P(ObserverHarness, ThreePresentationsBecomeThreeEvents) {
  auto r = observe("");
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(sql("SELECT promotion_id,source_method,occurrence_no,source_msg_id FROM "
                "product_events ORDER BY event_monotonic_ns;"),
            kExpected)
      << r.output.substr(0, 4000);
  EXPECT_EQ(commit_errors(r.output), "") << r.output.substr(0, 4000);
}

TEST_P(ObserverHarness, FailedCommitsAreDeliveredAgainOnce) {
  auto r = observe(" --fail-commits 8");
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("forced failure"), std::string::npos) << r.output.substr(0, 4000);
  EXPECT_NE(r.output.find("\"recovered\":true"), std::string::npos) << r.output.substr(0, 4000);
  EXPECT_EQ(sql("SELECT promotion_id,source_method,occurrence_no,source_msg_id FROM "
                "product_events ORDER BY event_monotonic_ns;"),
            kExpected);
  EXPECT_EQ(sql("SELECT count(*) FROM product_delivery_retries;"), "0\n");
  EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
}

TEST_P(ObserverHarness, AReloadStartsANewGenerationWithoutLosingEvents) {
  auto r = observe("", "999", 16);
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(sql("SELECT promotion_id,source_method,occurrence_no,source_msg_id FROM "
                "product_events ORDER BY event_monotonic_ns;"),
            "A|WebcastLiveShoppingMessage|1|a1\nB|WebcastLiveShoppingMessage|1|b1\n")
      << r.output.substr(0, 4000);
  EXPECT_EQ(commit_errors(r.output), "") << r.output.substr(0, 4000);
  // The checkpoint belongs to the installation after the reload.
  EXPECT_EQ(sql("SELECT revision>1 AND probe_id<>'' FROM product_delivery_checkpoints;"), "1\n");
}

INSTANTIATE_TEST_SUITE_P(Shapes, ObserverHarness, ::testing::Values(store_test::Shape::fresh),
                         store_test::shape_name);

}  // namespace
}  // namespace plumacast::product_test
