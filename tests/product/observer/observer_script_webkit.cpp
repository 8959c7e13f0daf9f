// The observer page script in real WebKitGTK: a hand-made live room served
// under the Douyin live host by a loopback TLS server, reached through a
// loopback CONNECT proxy, in a hidden window with the observer as its
// document-start script.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../../desktop/gtk_fixture.hpp"
#include "../../desktop/webkit_fixture.hpp"
#include "../../support/connect_proxy.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/product/observer/delivery_state.hpp"
#include "plumacast/product/observer/drain.hpp"
#include "plumacast/product/observer/observer_script.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

// Each test opens a hidden window on the local live room page, lets the injected observer run
// there, and reads its state back by evaluating script in the page. SetUp prepares pages,
// certificate trust and proxy before open() makes the window. eval, cycle and counts then each
// make one round trip, while wait_for polls until the page's own timers have caught up. The
// observer's queue is the shared state: entries stay in it until a receipt that fits takes them
// off or it overflows, so later steps of a test build on earlier ones.
const std::vector<std::string> kHosts = {"live.douyin.com", "www.example.com"};
constexpr const char* kGlobal = "window.__REVUZOZ_DOUYIN_PRODUCT_OBSERVER__";

std::string fixture_page() {
  std::ifstream in(std::string(PLUMACAST_SOURCE_DIR) + "/tests/fixtures/product/live_room.html");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A page clock the test moves forward: performance.now and Date.now run on
// real time plus an offset; timers keep firing in real time.
constexpr const char* kClock = R"((() => {
  let offset = 0;
  const realNow = performance.now.bind(performance);
  const realDate = Date.now;
  performance.now = () => realNow() + offset;
  Date.now = () => realDate() + offset;
  window.__clock = { advance(ms) { offset += ms; return offset; } };
})();)";

class ObserverScript : public ::testing::Test {
 protected:
  ObserverScript() : sites_(kHosts), data_("plumacast-observer-script") {}
  void SetUp() override {
    PLUMACAST_REQUIRE_DISPLAY();
    ASSERT_TRUE(sites_.ok());
    desktop::testing::trust_in_hidden_windows(sites_.ca_file(), kHosts);
    proxy_ = std::make_unique<test_support::ConnectProxy>(
        std::set<std::string>(kHosts.begin(), kHosts.end()), sites_.port());
    sites_.answer("live.douyin.com/777", fixture_page(), 200, "text/html; charset=utf-8");
    sites_.answer("live.douyin.com/frame", "<!doctype html><p>frame</p>", 200,
                  "text/html; charset=utf-8");
    // The same page as under the live host, so when the observer is missing here the host name is
    // the only thing that can explain it.
    sites_.answer("www.example.com/777", fixture_page(), 200, "text/html; charset=utf-8");
  }
  // Clears the hook for hidden views, so that nothing set up for this test acts on windows opened
  // by a later one.
  void TearDown() override { desktop::set_hidden_view_observer(nullptr); }

  // Returns null after recording a failure if the window cannot be opened, so callers assert the
  // result first. The wait for readyState covers only the document: the observer subscribes and
  // reads the list on its own timers, and tests wait for those separately.
  resolve::HiddenWindowRef open(const std::string& uri, bool manual_clock = false) {
    resolve::HiddenWindowSpec spec;
    spec.label = "product-observer-test";
    spec.title = "observer";
    spec.data_dir = data_.path() / "profile";
    spec.first_uri = uri;
    spec.proxy = proxy_->address();
    spec.allow_navigation = [](std::string_view) { return true; };
    spec.refuse_new_windows = true;
    spec.document_start_scripts = {product::observer::observer_script()};
    // The clock goes in front of the observer so that performance.now and Date.now are already
    // replaced when the observer starts; the other way round it could keep a reference to the real
    // ones and ignore advance().
    if (manual_clock)
      spec.document_start_scripts.insert(spec.document_start_scripts.begin(), kClock);
    auto w = desktop::open_hidden_window(spec);
    EXPECT_TRUE(w) << w.error().message;
    if (!w) return nullptr;
    wait_for(**w, "document.readyState === 'complete'");
    return *w;
  }

  // A failed evaluation is recorded as a non-fatal failure with the first 200 characters of the
  // script. The test goes on with a default Value, so callers must not count on the answer's
  // shape.
  static base::json::Value eval(resolve::HiddenWindow& w, const std::string& script) {
    auto v = w.evaluate_json(script);
    EXPECT_TRUE(v) << v.error().message << "\n" << script.substr(0, 200);
    return v.value_or(base::json::Value());
  }

  // Waits (generously: a loaded machine) until the expression is true.
  static bool wait_for(resolve::HiddenWindow& w, const std::string& expression,
                       std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // The wrapper turns the result into a real boolean and an exception into false. Expressions
      // may therefore reach into things that do not exist yet, such as an observer not installed
      // so far; they are simply tried again.
      auto v = w.evaluate_json("(() => { try { return !!(" + expression +
                               "); } catch (e) { return false; } })()");
      if (v && v->is_boolean() && v->get<bool>()) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "timed out waiting for " << expression;
    return false;
  }

  // Runs one polling cycle as the loop would. The receipt "null" acknowledges nothing, so the same
  // entries come again in the next drain.
  static product::observer::BrowserDrain cycle(resolve::HiddenWindow& w,
                                               const std::string& receipt) {
    // The runtime hands a JSON text answer over already parsed.
    auto v = eval(w, product::observer::cycle_script(receipt));
    auto d = v.is_string() ? product::observer::BrowserDrain::from_text(v.get<std::string>())
                           : product::observer::BrowserDrain::from_value(v);
    EXPECT_TRUE(d) << d.error().message;
    return d.value_or(product::observer::BrowserDrain{});
  }

  // The batch's numbers without carrying the entries back.
  struct Counts {
    // first is 0 for an empty batch. handed is the highest sequence number given out so far: the
    // last entry's number plus those still pending, for example 1024 + 486 = 1510, or
    // through_sequence when the batch is empty. This relies on numbering without holes.
    std::uint64_t first = 0, through = 0, entries = 0, pending = 0, dropped = 0, handed = 0;
  };
  // Makes a single drain call and takes every number from that one batch, so they fit together
  // even though the page keeps adding samples between calls.
  static Counts counts(resolve::HiddenWindow& w, const std::string& receipt = "null") {
    auto v =
        eval(w, std::string("(() => { const d = ") + kGlobal + ".drain(" + receipt +
                    "); const b = d.delivery; return {first: b.entries.length ? "
                    "b.entries[0].sequence : 0, through: b.through_sequence, entries: "
                    "b.entries.length, pending: b.pending_entries, dropped: b.dropped_entries, "
                    "handed: b.entries.length ? b.entries[b.entries.length - 1].sequence + "
                    "b.pending_entries : b.through_sequence}; })()");
    Counts c;
    if (!v.is_object()) return c;
    c.first = v["first"].get<std::uint64_t>();
    c.through = v["through"].get<std::uint64_t>();
    c.entries = v["entries"].get<std::uint64_t>();
    c.pending = v["pending"].get<std::uint64_t>();
    c.dropped = v["dropped"].get<std::uint64_t>();
    c.handed = v["handed"].get<std::uint64_t>();
    return c;
  }

  // Builds the source text of a message object, not JSON. The promotion is quoted here, but method
  // and msg_id are inserted as script expressions: callers bring their own quotes and can pass 'k'
  // + i, which is evaluated anew in each turn of a page loop.
  static std::string shopping(const std::string& promotion, int msg_type = 2,
                              const std::string& method = "\"WebcastLiveShoppingMessage\"",
                              const std::string& msg_id = "'m'") {
    return "{method: " + method + ", payload: {msg_type: " + std::to_string(msg_type) +
           ", promotion_id: '" + promotion + "', common: {room_id: 'room-7', msg_id: " + msg_id +
           "}}}";
  }

  test_support::TlsPlatforms sites_;
  test_support::TempDir data_;
  std::unique_ptr<test_support::ConnectProxy> proxy_;
};

// One observer instance serves the whole test, so the order of the steps matters: refused receipts
// must leave the queue at sequence 1, and the first accepted one moves it to 1025, from where the
// overflow steps count.
TEST_F(ObserverScript, DrainsReceiptsAndMessagesInARealPage) {
  desktop::testing::with_loop([&] {
    auto w = open("https://live.douyin.com/777");
    ASSERT_TRUE(w);
    // The list is read every 1500 ms.
    wait_for(*w, std::string(kGlobal) + " && " + kGlobal +
                     ".drain().subscriptions.length === 4 && " + kGlobal +
                     ".drain().catalog.length === 2");

    // The frame carries no observer of its own; the top page does.
    EXPECT_EQ(eval(*w, std::string("document.querySelector('iframe').contentWindow.") +
                           "__REVUZOZ_DOUYIN_PRODUCT_OBSERVER__ === undefined"),
              base::json::Value(true));

    auto d = cycle(*w, "null");
    EXPECT_EQ(d.version, "vuroda-zirizur-eruduriz-5");
    EXPECT_FALSE(d.probe_id.empty());
    EXPECT_EQ(d.room_id, "room-7");
    EXPECT_EQ(d.room_path, "/777");
    EXPECT_TRUE(d.document_ready);
    EXPECT_TRUE(d.message_instance_found);
    EXPECT_TRUE(d.websocket_known);
    EXPECT_TRUE(d.websocket_open);
    EXPECT_TRUE(d.explanation_badge_visible);
    EXPECT_EQ(d.subscriptions, (std::vector<std::string>{
                                   "LiveShoppingMessage", "ProductChangeMessage",
                                   "WebcastLiveShoppingMessage", "WebcastProductChangeMessage"}));
    ASSERT_TRUE(d.current);
    EXPECT_EQ(d.current->promotion_id, "A");
    EXPECT_EQ(d.current->title, "保温杯 大号");
    EXPECT_EQ(d.current->cover_url, "https://img.example.com/a.jpg");
    EXPECT_EQ(d.current->detail_url, "https://haohuo.example.com/x?id=3&shop_id=1");
    EXPECT_EQ(d.current->catalog_index, 0u);
    EXPECT_TRUE(d.is_capturing_product());
    std::vector<std::string> listed;
    for (const auto& p : d.catalog) listed.push_back(p.promotion_id);
    EXPECT_EQ(listed, (std::vector<std::string>{"A", "C"}));
    ASSERT_TRUE(d.delivery);
    ASSERT_FALSE(d.delivery->entries.empty());
    EXPECT_EQ(d.delivery->entries.front().sequence, 1u);
    EXPECT_EQ(d.delivery->entries.front().kind, "page");
    EXPECT_TRUE(d.delivery->entries.back().eligible);
    EXPECT_EQ(d.delivery->entries.back().room_id, "room-7");
    const std::string probe = d.probe_id;

    // Running the same version again changes nothing.
    eval(*w, "(" + product::observer::observer_script() + ", true)");
    // A fresh instance would bring its own probe id, so an equal id proves that the running one
    // stayed. The script is wrapped as (script, true), which requires it to be an expression and
    // makes the answer a plain true.
    EXPECT_EQ(cycle(*w, "null").probe_id, probe);

    // Receipts that do not fit remove nothing.
    const auto before = counts(*w);
    const std::string rev = std::to_string(d.delivery->catalog_revision);
    // In turn: another probe id, a sequence never handed out, a catalog revision not reached yet,
    // and a fractional sequence. The margin of 1000 keeps the second ahead of samples added after
    // the count; the third names the valid sequence 1, so only its revision can get it refused.
    for (const std::string& bad :
         {product::observer::write_receipt({"other", 1, 0}),
          product::observer::write_receipt({probe, before.handed + 1000, 0}),
          product::observer::write_receipt({probe, 1, d.delivery->catalog_revision + 1}),
          std::string(R"({"probe_id":")") + probe +
              R"(","through_sequence":1.5,"catalog_revision":0})"}) {
      EXPECT_EQ(eval(*w, std::string(kGlobal) + ".ack(" + bad + ")"), base::json::Value(false))
          << bad;
      EXPECT_EQ(counts(*w).first, 1u) << bad;
    }

    // Not evidence, but activity: ignored and not queued.
    eval(*w, "__fixture.emit('WebcastLiveShoppingMessage', " + shopping("0") + ")");
    eval(*w, "__fixture.emit('WebcastProductChangeMessage', " +
                 shopping("A", 2, "'WebcastProductChangeMessage'") + ")");
    d = cycle(*w, "null");
    EXPECT_EQ(d.delivery->ignored_messages, 2u);
    // Set although both messages were ignored: the age tells that messages arrive, not that they
    // are useful. The 10 s limit is loose to allow for a slow machine.
    ASSERT_TRUE(d.message_activity_age_ms);
    EXPECT_LT(*d.message_activity_age_ms, 10000.0);
    EXPECT_TRUE(d.messages.empty());

    // Without a method, the shopping name stands for it.
    eval(*w,
         "__fixture.emit('LiveShoppingMessage', {payload: {msg_type: 2, promotion_id: 'B', "
         "common: {room_id: 'room-7', msg_id: 'n1'}}})");
    d = cycle(*w, "null");
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].method, "WebcastLiveShoppingMessage");
    EXPECT_EQ(d.messages[0].promotion_id, "B");
    EXPECT_EQ(d.messages[0].msg_id, "n1");
    EXPECT_EQ(d.messages[0].room_id, "room-7");
    // C is only in the list: listed, never current.
    EXPECT_EQ(d.current->promotion_id, "A");

    // 1024 per drain; an accepted receipt lets the rest come first.
    eval(*w, "for (let i = 0; i < 1500; i++) __fixture.emit('WebcastLiveShoppingMessage', " +
                 shopping("B", 2, "'WebcastLiveShoppingMessage'", "'k' + i") + ")");
    auto c = counts(*w);
    EXPECT_EQ(c.first, 1u);
    EXPECT_EQ(c.entries, 1024u);
    EXPECT_EQ(c.through, 1024u);
    EXPECT_EQ(c.pending, c.handed - 1024);
    auto next = counts(*w, product::observer::write_receipt({probe, c.through, 0}));
    EXPECT_EQ(next.first, 1025u);
    // c.handed cancels out, so the right side is next.handed: the 1024 acknowledged entries, this
    // batch and the rest must add up to all numbers given out. With 1512 given out, that is 488 +
    // 0 + 1024.
    EXPECT_EQ(next.entries + next.pending + 1024, c.handed + (next.handed - c.handed));

    // Overflow drops the oldest: by count, and by size (long ids).
    // In nine calls: one call of 9000 outlasted the page's answer time on a
    // busy machine.
    for (int k = 0; k < 9; ++k)
      eval(*w, fmt::format("for (let i = {}; i < {}; i++) ", k * 1000, (k + 1) * 1000) +
                   "__fixture.emit('WebcastLiveShoppingMessage', " +
                   shopping("B", 2, "'WebcastLiveShoppingMessage'", "'o' + i") + ")");
    c = counts(*w);
    EXPECT_GT(c.dropped, 0u);
    EXPECT_LE(c.entries + c.pending, 8192u);
    // The oldest entry was 1025 and each drop moves the front by one. With 488 entries waiting,
    // 9000 more make 9488, which is 1296 over 8192, so the batch would start at 1025 + 1296 =
    // 2321.
    EXPECT_EQ(c.first, 1025 + c.dropped);
    const auto dropped_by_count = c.dropped;
    eval(*w, "for (let i = 0; i < 1200; i++) __fixture.emit('WebcastLiveShoppingMessage', " +
                 shopping("B", 2, "'WebcastLiveShoppingMessage'", "'x'.repeat(4000) + i") + ")");
    c = counts(*w);
    EXPECT_GT(c.dropped, dropped_by_count);
    // Strictly less, because the count bound alone would leave the queue full at 8192.
    EXPECT_LT(c.entries + c.pending, 8192u) << "the 8 MiB bound holds first";
  });
}

TEST_F(ObserverScript, EmitterReplacementMutingVersionsAndForeignHosts) {
  desktop::testing::with_loop([&] {
    auto w = open("https://live.douyin.com/777");
    ASSERT_TRUE(w);
    wait_for(*w, std::string(kGlobal) + " && " + kGlobal + ".drain().subscriptions.length === 4");
    // This message gives the first emitter the activity age that must be gone once the emitter is
    // replaced; without it that later check would hold in any case.
    eval(*w, "__fixture.emit('WebcastLiveShoppingMessage', " + shopping("B") + ")");

    // Titles are cleaned and cut to 300 code units; a negative index reads 0.
    eval(*w, "__fixture.present('B')");
    wait_for(*w, std::string(kGlobal) + ".drain().current.promotion_id === 'B'");
    auto d = cycle(*w, "null");
    ASSERT_TRUE(d.current);
    EXPECT_EQ(d.current->title, std::string(300, 'x'));
    EXPECT_EQ(d.current->catalog_index, 0u);
    EXPECT_EQ(d.current->cover_url, "");

    // The page replaces its emitter: the old handlers go, the new one is
    // subscribed, and message activity starts over.
    eval(*w, "window.__old = __fixture.replaceEmitter(), true");
    // Both halves are needed: four removals alone could be seen before the new emitter is
    // subscribed, and four new handlers alone before the old ones are gone.
    wait_for(
        *w,
        "window.__old.offCalls === 4 && Object.keys(__fixture.emitter().handlers).length === 4");
    d = cycle(*w, "null");
    EXPECT_EQ(d.subscriptions.size(), 4u);
    EXPECT_FALSE(d.message_activity_age_ms);

    // Every media element is muted, also one added later.
    EXPECT_TRUE(wait_for(*w, "document.getElementById('v1').muted"));
    eval(*w, "__fixture.addMedia(), true");
    EXPECT_TRUE(wait_for(*w,
                         "document.getElementById('late').muted && "
                         "document.getElementById('late').volume === 0",
                         5s));

    // An older version is stopped; the new instance counts from 1.
    const std::string probe = d.probe_id;
    // The fake passes stop() on to the real observer, which would otherwise keep running beside
    // its successor. Its drain is the real one too, so it can still answer and is told apart by
    // its version.
    eval(*w,
         std::string("(() => { const o = ") + kGlobal + "; " + kGlobal +
             " = {version: 'old', stop() { window.__stopped = true; o.stop(); }, drain: o.drain}; "
             "return true; })()");
    // A single cycle finds the other version, calls its stop(), installs a new observer and
    // already drains a first entry from it.
    d = cycle(*w, "null");
    EXPECT_EQ(eval(*w, "window.__stopped === true"), base::json::Value(true));
    EXPECT_NE(d.probe_id, probe);
    ASSERT_TRUE(d.delivery);
    ASSERT_FALSE(d.delivery->entries.empty());
    EXPECT_EQ(d.delivery->entries.front().sequence, 1u);
    EXPECT_EQ(eval(*w, product::observer::final_drain_script())["probe_id"],
              base::json::Value(d.probe_id));

    // A visible login dialog blocks evidence; the login button alone is noted.
    eval(*w, "__fixture.login(), true");
    // Looks at the newest page sample because earlier ones stay queued with the eligibility they
    // were given. With no sample yet, p[-1] is undefined and the access throws, which wait_for
    // takes as not yet.
    EXPECT_TRUE(wait_for(*w, std::string("(() => { const d = ") + kGlobal +
                                 ".drain(); const p = d.delivery.entries.filter((e) => e.kind === "
                                 "'page'); return d.login_dialog_visible && d.login_entry_visible "
                                 "&& p[p.length - 1].eligible === false; })()"));

    // Outside the Douyin domain nothing is installed.
    ASSERT_TRUE(w->navigate("https://www.example.com/777", 30s));
    EXPECT_TRUE(eval(*w, product::observer::cycle_script("null")).is_null());
    EXPECT_TRUE(eval(*w, product::observer::final_drain_script()).is_null());
    EXPECT_EQ(eval(*w, std::string(kGlobal) + " === undefined"), base::json::Value(true));
    w->close();
  });
}

TEST_F(ObserverScript, AHostilePageAnswerAbove16MiBFailsBeforeItIsParsed) {
  desktop::testing::with_loop([&] {
    auto w = open("https://live.douyin.com/777");
    ASSERT_TRUE(w);
    ASSERT_TRUE(wait_for(*w, std::string(kGlobal) + " !== undefined"));
    // The page's own script replaces the observer with one of the current
    // version whose drain is 20 MiB.
    eval(*w, std::string(kGlobal) + " = {version: '" +
                 std::string(product::observer::kObserverVersion) +
                 "', drain: () => ({probe_id: 'x'.repeat(20 * 1024 * 1024)})}; true");
    // The answer has 20 × 1024 × 1024 = 20971520 characters against a bound of 16777216. The fake
    // carries the current version because the cycle script would stop and replace any other, and
    // the big answer would never be given.
    auto big = w->evaluate_json_bounded(product::observer::cycle_script("null"),
                                        product::observer::kMaxDrainBytes);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "WebView2 返回值超过 16777216 字节");
    // A reasonable answer of the same page still reads.
    eval(*w, std::string(kGlobal) + ".drain = () => ({probe_id: 'p'}); true");
    auto small = w->evaluate_json_bounded(product::observer::cycle_script("null"),
                                          product::observer::kMaxDrainBytes);
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ((*small)["probe_id"], base::json::Value("p"));
    w->close();
  });
}

TEST_F(ObserverScript, AnOfflineBrowserMakesSamplesIneligibleUntilItIsBack) {
  desktop::testing::with_loop([&] {
    auto w = open("https://live.douyin.com/777");
    ASSERT_TRUE(w);
    // Yields the newest page sample, or {} while there is none. The eligible field of {} is
    // undefined, so it equals neither true nor false, and a wait for either value goes on until a
    // real sample exists.
    const std::string last_page = std::string("(() => { const d = ") + kGlobal +
                                  ".drain(); const p = d.delivery.entries.filter((e) => e.kind "
                                  "=== 'page'); return p.length ? p[p.length - 1] : {}; })()";
    ASSERT_TRUE(wait_for(*w, last_page + ".eligible === true"));
    // A live socket frame, so only the network flag can stand in the way.
    eval(*w, "__fixture.emitter().socket.client.socket.fire('message'), true");
    EXPECT_TRUE(cycle(*w, "null").online);

    eval(*w, "__fixture.offline(true), true");
    EXPECT_TRUE(wait_for(*w, last_page + ".eligible === false"));
    auto d = cycle(*w, "null");
    EXPECT_FALSE(d.online);
    EXPECT_FALSE(d.is_capturing_product());

    eval(*w, "__fixture.offline(false), true");
    EXPECT_TRUE(wait_for(*w, last_page + ".eligible === true"));
    eval(*w, "__fixture.emitter().socket.client.socket.fire('message'), true");
    d = cycle(*w, "null");
    EXPECT_TRUE(d.online);
    EXPECT_TRUE(d.is_capturing_product());
    w->close();
  });
}

// The test moves the page clock while timers run in real time, so each advance() is followed by a
// wait in which the observer's next timer turn can notice the jump.
TEST_F(ObserverScript, SamplingIntervalsAndSocketSilenceOnAManualClock) {
  desktop::testing::with_loop([&] {
    auto w = open("https://live.douyin.com/777", true);
    ASSERT_TRUE(w);
    wait_for(*w, std::string(kGlobal) + " && " + kGlobal + ".drain().subscriptions.length === 4");
    const std::string pages = std::string("(() => { const d = ") + kGlobal +
                              ".drain(); return d.delivery.entries.filter((e) => e.kind === "
                              "'page').length; })()";
    const std::string last_page = std::string("(() => { const d = ") + kGlobal +
                                  ".drain(); const p = d.delivery.entries.filter((e) => e.kind "
                                  "=== 'page'); return p[p.length - 1]; })()";

    // Past the fresh-change window an unchanged page is sampled every 5 s.
    ASSERT_TRUE(wait_for(*w, last_page + ".eligible === true"));
    eval(*w, "__clock.advance(2000)");
    // Lets the timers fire in real time, so that a sample caused by the jump is already part of
    // the steady count.
    std::this_thread::sleep_for(600ms);
    const auto steady = eval(*w, pages);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(eval(*w, pages), steady)
        << "no sample within 5 s of page time: "
        << eval(*w, std::string(kGlobal) +
                        ".drain().delivery.entries.map((e) => [e.performance_ms, e.eligible, "
                        "e.product && e.product.promotion_id, e.room_id])")
               .dump();
    eval(*w, "__clock.advance(5000)");
    EXPECT_TRUE(wait_for(*w, pages + " > " + steady.dump()));

    // An open socket silent for 90 s makes samples ineligible; a frame
    // makes them eligible again.
    EXPECT_EQ(eval(*w, last_page)["eligible"], base::json::Value(true));
    eval(*w, "__clock.advance(90000)");
    EXPECT_TRUE(wait_for(*w, last_page + ".eligible === false"));
    auto d = cycle(*w, "null");
    ASSERT_TRUE(d.transport_activity_age_ms);
    // The last activity was before the jump, so its age is the 90000 ms added to the clock plus
    // the real time since.
    EXPECT_GE(*d.transport_activity_age_ms, 90000.0);
    EXPECT_FALSE(d.is_capturing_product());
    eval(*w, "__fixture.emitter().socket.client.socket.fire('message'), true");
    EXPECT_TRUE(wait_for(*w, last_page + ".eligible === true"));
    EXPECT_TRUE(cycle(*w, "null").is_capturing_product());
    w->close();
  });
}

}  // namespace
}  // namespace plumacast
