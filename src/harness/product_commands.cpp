// The product observer from a shell: commit drains to a session the way the
// observer loop will (one delivery cache per session), print receipts, and
// run a hidden observer window that drains and commits every 250 ms.
//
//   plumacast_harness product --data DIR [--proxy ADDR] [--trust-cert FILE]
//
// Standard input, one command a line:
//   commit SESSION JSON
//   receipt SESSION
//   observe SESSION URL SECONDS [--fail-commits N]
// Each answer is one JSON line on standard output.

#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/commands.hpp"
#include "harness/windows.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/product/observer/batch_commit.hpp"
#include "plumacast/product/observer/delivery_state.hpp"
#include "plumacast/product/observer/observer_script.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/store.hpp"

namespace harness {

namespace {

using namespace std::chrono_literals;

// A worker feeds input lines to ProductShell::run_line while the main thread keeps the windows
// alive. The lines share a map of sessions: the first use of an id looks up its recording, and
// later commits, receipts and observe runs reuse that entry and its delivery cache. Typed commits
// and observed drains meet in commit_drain, and receipts are built from the same cache. Lines run
// one after another and observe holds the worker until its time is up, so the map needs no lock.
struct Options {
  std::filesystem::path data;
  std::string proxy;
  std::string trust_cert;
};

// Owns the opened store and what is known of the sessions named so far. It has no lock, so calls
// to run_line must not overlap.
class ProductShell {
 public:
  ProductShell(plumacast::store::Store store, Options options)
      : store_(std::move(store)), options_(std::move(options)) {}

  // The first two words are the command and the session; a blank line gives no answer. Errors are
  // printed as answers and not returned, so a bad line does not stop the ones after it.
  void run_line(const std::string& line) {
    std::istringstream in(line);
    std::string command, session;
    in >> command >> session;
    if (command == "commit") {
      std::string rest;
      // The JSON may hold spaces, so it is taken as the whole rest of the line. The blank after
      // the session id comes along, which JSON allows before a value.
      std::getline(in, rest);
      print(commit(session, rest));
    } else if (command == "receipt") {
      auto cache = cache_of(session);
      if (!cache) {
        print_error(cache.error().message);
      } else {
        // std::endl flushes, so a program that drives this through a pipe gets the answer before
        // it sends its next line.
        std::cout << plumacast::product::observer::receipt_argument(**cache) << std::endl;
      }
    } else if (command == "observe") {
      std::string url, seconds, flag, count;
      in >> url >> seconds >> flag >> count;
      // 0 means that no failure is forced, and it stays 0 when the flag is absent.
      std::uint32_t fail_commits = 0;
      if (flag == "--fail-commits")
        std::from_chars(count.data(), count.data() + count.size(), fail_commits);
      double secs = 0;
      try {
        // stod throws both for text without a number and for a number out of range; either way the
        // command ends before a window is opened.
        secs = std::stod(seconds);
      } catch (...) {
        print_error("bad SECONDS");
        return;
      }
      // Fractions of a second are kept down to the millisecond: 1.5 becomes 1500 ms.
      observe(session, url, std::chrono::milliseconds(static_cast<long>(secs * 1000)),
              fail_commits);
    } else if (!command.empty()) {
      print_error("unknown command " + command);
    }
  }

 private:
  // What the shell remembers of one session. The cache is filled by cache_of when its loaded flag
  // is not set, not at the moment the entry is made.
  struct Session {
    std::string recording_id;
    plumacast::product::observer::DeliveryCache cache;
  };

  // Counts from the making of the shell, on a clock that does not step back when the system time
  // is changed. The values have no meaning outside this process.
  std::uint64_t monotonic_ns() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - origin_)
                                          .count());
  }

  // The database is asked once for an id that exists. An id that is not found leaves no entry, so
  // it is looked up afresh the next time. The returned pointer stays good for the life of the
  // shell, because std::map does not move its elements and nothing here erases them.
  plumacast::base::Result<Session*> session_of(const std::string& id) {
    auto it = sessions_.find(id);
    if (it != sessions_.end()) return &it->second;
    auto stmt = store_.db.prepare("SELECT recording_id FROM product_monitor_sessions WHERE id=?1");
    if (!stmt) return plumacast::base::fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, id); !st) return plumacast::base::fail(std::move(st.error()));
    auto row = stmt->step();
    if (!row) return plumacast::base::fail(std::move(row.error()));
    // The step itself worked but gave no row: the session does not exist, which has its own
    // message apart from database errors.
    if (!*row)
      return plumacast::base::fail(std::string(plumacast::product::observer::kSessionMissing));
    auto recording = stmt->column_text(0);
    if (!recording) return plumacast::base::fail(std::move(recording.error()));
    Session s;
    s.recording_id = std::move(*recording);
    return &sessions_.emplace(id, std::move(s)).first->second;
  }

  // The cache as the loop keeps it: loaded once, then kept by the commits.
  plumacast::base::Result<plumacast::product::observer::DeliveryCache*> cache_of(
      const std::string& id) {
    auto s = session_of(id);
    if (!s) return plumacast::base::fail(std::move(s.error()));
    if (!(*s)->cache.loaded) {
      // This row is found by the recording's id, not the session's. When there is none, an empty
      // promotion id is passed on instead of reporting an error.
      auto st = plumacast::store::find_product_session(store_, (*s)->recording_id);
      if (!st) return plumacast::base::fail(std::move(st.error()));
      auto loaded = plumacast::product::observer::load_delivery_state(
          store_, id, *st ? (*st)->last_confirmed_promotion_id : std::string());
      if (!loaded) return plumacast::base::fail(std::move(loaded.error()));
      (*s)->cache = std::move(*loaded);
    }
    // The address lies inside the map entry, so a caller that keeps it, as observe does, sees what
    // later commits change in the cache.
    return &(*s)->cache;
  }

  // Takes the session through session_of and not cache_of, so it does not load the cache itself.
  // The drain is committed with two times, the shell's monotonic count and the wall clock.
  plumacast::base::Result<plumacast::product::observer::DeliveryOutcome> commit_drain(
      const std::string& id, const plumacast::product::observer::BrowserDrain& drain) {
    auto s = session_of(id);
    if (!s) return plumacast::base::fail(std::move(s.error()));
    return plumacast::product::observer::commit_observer_batch(
        (*s)->cache, store_, (*s)->recording_id, id, drain, monotonic_ns(),
        std::chrono::system_clock::now(), false, 0);
  }

  // A text that does not parse is refused before the session is looked up, so it leaves no entry
  // in the map.
  plumacast::base::Result<plumacast::product::observer::DeliveryOutcome> commit(
      const std::string& id, const std::string& text) {
    auto drain = plumacast::product::observer::BrowserDrain::from_text(text);
    if (!drain) return plumacast::base::fail(std::move(drain.error()));
    return commit_drain(id, *drain);
  }

  // The begin and end calls must pair up and the keys come out in the order of these calls, since
  // the text is written straight into out.
  static std::string outcome_json(const plumacast::product::observer::DeliveryOutcome& o) {
    std::string out;
    plumacast::base::json::Writer w(out);
    w.begin_object();
    w.key("events");
    w.begin_array();
    for (const auto& e : o.events) {
      w.begin_object();
      w.member("promotion_id", e.promotion_id);
      w.member("source_method", e.source_method);
      w.member("occurrence_no", e.occurrence_no);
      w.member("title", e.title);
      w.end_object();
    }
    w.end_array();
    w.key("statistics");
    // statistics_json is JSON text already, so it goes in raw; written as an ordinary text member
    // it would arrive as one quoted string.
    w.raw(o.statistics_json);
    w.member("gap_started_at", o.gap_started_at);
    w.member("first_event_number", o.first_event_number);
    w.member("uncertain", o.uncertain);
    w.member("recovered", o.recovered);
    w.member("evidence_lost", o.evidence_lost);
    w.member("capturing", o.capturing);
    w.end_object();
    return out;
  }

  // Gives one line in both cases, so a caller can count on one answer for each commit it sends.
  static void print(
      const plumacast::base::Result<plumacast::product::observer::DeliveryOutcome>& r) {
    if (!r) {
      print_error(r.error().message);
    } else {
      std::cout << outcome_json(*r) << std::endl;
    }
  }

  // The message goes through the writer so that quotes in it are escaped. It is printed on stdout,
  // where the other answers are, to keep the order of lines and answers.
  static void print_error(std::string_view message) {
    std::string out;
    plumacast::base::json::Writer w(out);
    w.begin_object();
    w.member("error", message);
    w.end_object();
    std::cout << out << std::endl;
  }

  // Forces the next commits to fail inside their transaction, the way a
  // failing disk would.
  void force_failures(bool on) {
    // Temporary triggers belong to this connection: other connections do not meet them and the
    // database file keeps no trace. Both are needed because a checkpoint may be written by an
    // insert or by an update. IF NOT EXISTS and IF EXISTS allow the same call twice in a row.
    auto sql = on ? "CREATE TEMP TRIGGER IF NOT EXISTS harness_fail_commit BEFORE INSERT ON "
                    "main.product_delivery_checkpoints BEGIN SELECT RAISE(ABORT,'forced "
                    "failure'); END; CREATE TEMP TRIGGER IF NOT EXISTS harness_fail_update "
                    "BEFORE UPDATE ON main.product_delivery_checkpoints BEGIN SELECT "
                    "RAISE(ABORT,'forced failure'); END;"
                  : "DROP TRIGGER IF EXISTS harness_fail_commit; DROP TRIGGER IF EXISTS "
                    "harness_fail_update;";
    if (auto st = store_.db.execute_batch(sql); !st) print_error(st.error().message);
  }

  // Only a cache that cannot be loaded or a window that cannot be opened ends the run early. A
  // cycle that fails later prints its error and the next one tries again, so one bad answer from
  // the page does not cost the rest of the time.
  void observe(const std::string& id, const std::string& url, std::chrono::milliseconds length,
               std::uint32_t fail_commits) {
    // The first cycle already sends a receipt made from the cache, so it has to be loaded by then.
    // An unknown session also ends here, before a window is opened.
    auto cache = cache_of(id);
    if (!cache) return print_error(cache.error().message);
    plumacast::resolve::HiddenWindowSpec spec;
    spec.label = "product-observer-" + id;
    spec.title = "泰萨直播录屏 · 商品讲解";
    // The label carries the session id but this folder does not, so observers on the same data
    // folder share one browser profile.
    spec.data_dir = options_.data / "douyin-webview-profile";
    spec.first_uri = url;
    // Without --proxy the field is left untouched instead of being set to an empty address.
    if (!options_.proxy.empty()) spec.proxy = options_.proxy;
    // The page may move on to other addresses inside its own window, while new windows are
    // refused.
    spec.allow_navigation = [](std::string_view) { return true; };
    spec.refuse_new_windows = true;
    spec.document_start_scripts = {plumacast::product::observer::observer_script()};
    auto window = plumacast::desktop::open_hidden_window(spec);
    if (!window) return print_error(window.error().message);
    (void)(*window)->set_muted(true);
    // Switched on after the window is open, so the early returns above cannot leave the triggers
    // behind.
    if (fail_commits > 0) force_failures(true);
    const auto end = std::chrono::steady_clock::now() + length;
    // The time runs from after the window was opened, and page loading counts as part of it. Each
    // cycle sleeps first, so SECONDS of 1 gives at most four cycles and 0 gives none. A cycle
    // under way is finished even if the time runs out meanwhile.
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(250ms);
      // The page's answer is bounded before it is parsed, as the loop reads it.
      auto answer = (*window)->evaluate_json_bounded(
          plumacast::product::observer::cycle_script(
              plumacast::product::observer::receipt_argument(**cache)),
          plumacast::product::observer::kMaxDrainBytes);
      // The receipt in the script is built anew for each cycle, so the page learns in the next
      // cycle what the last commit changed in the cache.
      if (!answer) {
        print_error(answer.error().message);
        continue;
      }
      // No observer (yet): the page is still loading or is not a Douyin page.
      if (answer->is_null()) {
        std::cout << "{\"drain\":null}" << std::endl;
        continue;
      }
      auto drain =
          answer->is_string()
              ? plumacast::product::observer::BrowserDrain::from_text(answer->get<std::string>())
              : plumacast::product::observer::BrowserDrain::from_value(*answer);
      if (!drain) {
        print_error(drain.error().message);
        continue;
      }
      // Runs the same path as a typed commit, on the same map entry the cache pointer leads to.
      auto outcome = commit_drain(id, *drain);
      if (!outcome && drain->delivery) {
        // As the loop does: remember the unstored batch for the next commit.
        (void)plumacast::store::mark_delivery_retry(
            store_, id, drain->probe_id, drain->delivery->through_sequence,
            drain->delivery->catalog_revision, plumacast::base::timefmt::now_rfc3339());
      }
      // Counts drains that reached a commit, not cycles that ended earlier. With N = 2 the first
      // brings the count to 1, the second to 0 and drops the triggers, so the third commits
      // normally. The test for more than 0 keeps the unsigned count from wrapping round.
      if (fail_commits > 0 && --fail_commits == 0) force_failures(false);
      print(outcome);
    }
    // The time may be up before N commits were counted. Left in place, the triggers would also
    // fail the commits of later input lines, which use the same connection.
    force_failures(false);
    (*window)->close();
  }

  plumacast::store::Store store_;
  Options options_;
  // A node-based map is required here, because pointers to its entries are handed out and must
  // survive later insertions.
  std::map<std::string, Session> sessions_;
  // Set once for the shell, so times from different lines and sessions share one zero point.
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

// Options come as a name followed by its value, in free order; a repeated one replaces the earlier
// value.
int product_command(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--data") {
      options.data = args[i + 1];
    } else if (args[i] == "--proxy") {
      options.proxy = args[i + 1];
    } else if (args[i] == "--trust-cert") {
      options.trust_cert = args[i + 1];
    } else {
      return failed("unknown option " + args[i]);
    }
  }
  if (options.data.empty()) return failed("--data DIR is required");
  // SQLite can create the database file but not the folder around it.
  std::filesystem::create_directories(options.data);
  auto opened =
      plumacast::store::migrate_database(options.data / "plumacast.db", options.data.string());
  if (!opened) return failed(opened.error().message);
  ProductShell shell(std::move(*opened), options);

  // Windows need the GTK loop on this thread; commands run on a worker.
  WindowOptions windows;
  windows.enabled = true;
  windows.trust_cert = options.trust_cert;
  windows.trust_hosts = {"live.douyin.com", "www.douyin.com"};
  // The worker uses shell by reference, so shell has to outlive it. The end of standard input ends
  // the loop, and the command then returns kOk whatever the single lines answered.
  return run_with_windows(windows, [&] {
    for (std::string line; std::getline(std::cin, line);) shell.run_line(line);
    return kOk;
  });
}

const Command kProductCommands[] = {
    {"product", "--data DIR [--proxy ADDR] [--trust-cert FILE]",
     "read commit/receipt/observe lines from stdin; one JSON answer a line", product_command, 2, 6},
};

// Runs before main, so the command is in the list by the time main looks for it.
const bool product_registered = add_commands(kProductCommands);

}  // namespace

}  // namespace harness
