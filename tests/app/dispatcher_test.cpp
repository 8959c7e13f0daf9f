/*
 * Drives the dispatcher with small hand-written commands over a state that holds one number, so
 * lookup, argument errors, guards and throwing bodies are tested without a core. Harness owns the
 * record of calls, the task queue and the dispatcher; its call dispatches one invocation, drains
 * the queue and returns the reply as text. Bodies that write to seen do so after their checks and
 * reads have succeeded, so its content tells which calls got through. Replies are compared whole,
 * which fixes wording and escaping as well.
 */
#include "plumacast/app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include <fmt/format.h>

namespace plumacast::app {
namespace {

struct FakeState {
  int rooms = 0;
};

// A few commands with the shapes the real table has: a sync state reader, a
// task with arguments, optional arguments and a guarded command.
std::vector<Command<FakeState>> sample_commands(std::vector<std::string>& seen) {
  return {
      {"get_snapshot", Run::task,
       [](Call<FakeState>& c) -> base::Result<std::string> {
         // The state is asked for when the body runs, not when the table is built, so the same
         // command can fail first and answer once a state is managed.
         auto s = c.state();
         if (!s) return std::unexpected(s.error());
         return fmt::format("{{\"rooms\":{}}}", (*s)->rooms);
       }},
      {"set_room_mode", Run::sync,
       [&seen](Call<FakeState>& c) -> base::Result<std::string> {
         auto s = c.state();
         if (!s) return std::unexpected(s.error());
         // Each read returns its own error at once, so the first one that fails decides the reply:
         // with a null roomId and a numeric mode, only roomId is named.
         auto room = c.args().text("roomId");
         if (!room) return std::unexpected(room.error());
         auto mode = c.args().text("mode");
         if (!mode) return std::unexpected(mode.error());
         seen.push_back(*room + "/" + *mode);
         return null_reply();
       }},
      {"list_review_jobs", Run::sync,
       [&seen](Call<FakeState>& c) -> base::Result<std::string> {
         auto offset = c.args().u32("offset");
         if (!offset) return std::unexpected(offset.error());
         auto rec = c.args().optional_text("recordingId");
         if (!rec) return std::unexpected(rec.error());
         // The brackets tell an empty text from no text: "" is recorded as "0:[]", a missing or
         // null value as "5:absent".
         seen.push_back(
             fmt::format("{}:{}", *offset, rec->has_value() ? "[" + **rec + "]" : "absent"));
         return null_reply();
       }},
      {"tiktok_login_status", Run::sync,
       [&seen](Call<FakeState>& c) -> base::Result<std::string> {
         // The guard comes before the body touches anything, so a refused call leaves no trace in
         // seen.
         if (auto g = ensure_main_window_tiktok(c.invocation()); !g)
           return std::unexpected(g.error());
         seen.push_back("tiktok");
         return std::string("{}");
       }},
  };
}

struct Harness {
  // Order matters: members are initialised as declared, and the dispatcher's initialiser takes a
  // reference to seen. It is also destroyed first, while both containers that its closures refer
  // to still exist.
  std::vector<std::string> seen;
  std::deque<std::function<void()>> tasks;
  Dispatcher<FakeState> dispatcher{
      sample_commands(seen), [this](std::function<void()> t) { tasks.push_back(std::move(t)); }};

  // Dispatches and runs any spawned task; returns the reply or "unhandled".
  std::string call(std::string name, std::string args_json, std::string window = "main") {
    std::optional<Reply> reply;
    // args_json has to be valid JSON, because the parse result is taken without a check.
    Invocation inv{std::move(name), *base::json::parse(args_json), false, std::move(window),
                   [&reply](Reply r) { reply = std::move(r); }};
    // An unknown name is a separate outcome from an error reply, hence its own word.
    if (!dispatcher.dispatch_command(std::move(inv))) return "unhandled";
    // Each task leaves the queue before it runs, so one that spawns another can append safely, and
    // the loop goes on until both are done.
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
    if (!reply) return "no reply";
    return (reply->ok ? "ok " : "err ") + reply->json;
  }
};

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  Harness h;
  h.dispatcher.managed().manage(std::make_shared<FakeState>());
  // Names match exactly: other case, camel case, a trailing blank, a mere prefix, an over-long
  // name and an empty one are all left unhandled.
  for (const char* name : {"Set_room_mode", "setRoomMode", "set_room_mode ", "get_snap",
                           "x_very_long_command_name_29ch", ""}) {
    EXPECT_EQ(h.call(name, "{}"), "unhandled") << name;
  }
  EXPECT_EQ(not_found_text("setRoomMode"), "Command setRoomMode not found");
}

TEST(Dispatcher, StateFailsUntilManaged) {
  Harness h;
  // A missing state is an error reply and not "unhandled", since the command itself was found. The
  // same dispatcher answers after manage, without being rebuilt.
  EXPECT_EQ(h.call("get_snapshot", "{}"),
            "err \"state not managed for field `state` on command `get_snapshot`. You must call "
            "`.manage()` before using this command\"");
  h.dispatcher.managed().manage(std::make_shared<FakeState>(FakeState{3}));
  EXPECT_EQ(h.call("get_snapshot", "{}"), "ok {\"rooms\":3}");
}

TEST(Dispatcher, ArgumentsAreReadInOrderWithFixedTexts) {
  Harness h;
  h.dispatcher.managed().manage(std::make_shared<FakeState>());
  // The rows share one harness, so seen adds up over them. Extra keys such as window do no harm,
  // while room_id does not count as roomId. 4294967296 is 2^32, one above the u32 range, and is
  // reported as an invalid value just like -1; the string "1" is an invalid type.
  struct Case {
    const char* name;
    const char* args;
    const char* reply;
  } cases[] = {
      {"set_room_mode", R"({"roomId":"r1","mode":"auto","window":"x","state":1})", "ok null"},
      {"set_room_mode", R"({"room_id":"r1","mode":"auto"})",
       "err \"invalid args `roomId` for command `set_room_mode`: command set_room_mode missing "
       "required key roomId\""},
      {"set_room_mode", R"({"roomId":null,"mode":1})",
       "err \"invalid args `roomId` for command `set_room_mode`: invalid type: null, expected a "
       "string\""},
      {"set_room_mode", R"({"roomId":"r","mode":1})",
       "err \"invalid args `mode` for command `set_room_mode`: invalid type: integer `1`, "
       "expected a string\""},
      {"list_review_jobs", R"({"offset":0,"recordingId":""})", "ok null"},
      {"list_review_jobs", R"({"offset":5})", "ok null"},
      {"list_review_jobs", R"({"offset":5,"recordingId":null})", "ok null"},
      {"list_review_jobs", R"({"offset":-1})",
       "err \"invalid args `offset` for command `list_review_jobs`: invalid value: integer "
       "`-1`, expected u32\""},
      {"list_review_jobs", R"({"offset":4294967296})",
       "err \"invalid args `offset` for command `list_review_jobs`: invalid value: integer "
       "`4294967296`, expected u32\""},
      {"list_review_jobs", R"({"offset":"1"})",
       "err \"invalid args `offset` for command `list_review_jobs`: invalid type: string "
       "\\\"1\\\", expected u32\""},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(c.name, c.args), c.reply) << c.args;
  // Four of the ten rows got through, and a refused row must not have left a partial record.
  EXPECT_EQ(h.seen, (std::vector<std::string>{"r1/auto", "0:[]", "5:absent", "5:absent"}));
}

TEST(Dispatcher, GuardRefusesTheMiniWindowBeforeAnyWork) {
  Harness h;
  h.dispatcher.managed().manage(std::make_shared<FakeState>());
  // The command and arguments stay the same in both calls, so the window's label alone makes the
  // difference.
  EXPECT_EQ(h.call("tiktok_login_status", "{}", "mini"), "err \"TK 登录只允许由主界面本人操作\"");
  EXPECT_TRUE(h.seen.empty());
  EXPECT_EQ(h.call("tiktok_login_status", "{}", "main"), "ok {}");
}

TEST(Dispatcher, BytesPayloadIsRefusedPerKey) {
  Harness h;
  h.dispatcher.managed().manage(std::make_shared<FakeState>());
  std::optional<Reply> reply;
  // The flag true marks a bytes payload. The error then speaks of that payload and not of a
  // missing key, although the object is empty in either case.
  Invocation inv{"set_room_mode", base::json::Value::object(), true, "main",
                 [&](Reply r) { reply = r; }};
  // The queue need not be drained, as set_room_mode is a sync command and answers during the
  // dispatch.
  ASSERT_TRUE(h.dispatcher.dispatch_command(std::move(inv)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json,
            "\"invalid args `roomId` for command `set_room_mode`: command set_room_mode expected a "
            "value for key roomId but the IPC call used a bytes payload\"");
}

// A body that throws still answers, from a task as from a sync command, and
// the failure log hears of it once; the next call works as before.
TEST(Dispatcher, ABodyThatThrowsAnswersWithTheErrorAndIsLoggedOnce) {
  std::vector<std::string> logged;
  std::deque<std::function<void()>> tasks;
  std::vector<Command<FakeState>> commands = {
      {"get_snapshot", Run::task,
       [](Call<FakeState>&) -> base::Result<std::string> { throw std::runtime_error("bad /x/y"); }},
      {"sync_throws", Run::sync, [](Call<FakeState>&) -> base::Result<std::string> { throw 42; }},
      {"fine", Run::sync,
       [](Call<FakeState>&) -> base::Result<std::string> { return null_reply(); }},
  };
  // The third argument is the failure log, which gets the state as a pointer. A null one would be
  // recorded as -1, so the 7 in the expected rows proves that the managed state was handed over.
  Dispatcher<FakeState> d(
      std::move(commands), [&](std::function<void()> t) { tasks.push_back(std::move(t)); },
      [&](FakeState* s, std::string_view name, std::string_view text) {
        logged.push_back(fmt::format("{}|{}|{}", s ? s->rooms : -1, name, text));
      });
  d.managed().manage(std::make_shared<FakeState>(FakeState{7}));
  auto call = [&](std::string name) {
    std::optional<Reply> reply;
    EXPECT_TRUE(d.dispatch_command({std::move(name), base::json::Value::object(), false, "main",
                                    [&](Reply r) { reply = r; }}));
    // Draining before the return also keeps the reference to the local reply valid while the task
    // answers.
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
    return reply ? (reply->ok ? "ok " : "err ") + reply->json : std::string("no reply");
  };
  EXPECT_EQ(call("get_snapshot"), "err \"命令 get_snapshot 执行时发生内部错误：bad /x/y\"");
  // The thrown 42 is no std::exception and carries no text, so the sentence ends without a colon
  // and cause.
  EXPECT_EQ(call("sync_throws"), "err \"命令 sync_throws 执行时发生内部错误\"");
  EXPECT_EQ(call("fine"), "ok null");
  EXPECT_EQ(call("get_snapshot"), "err \"命令 get_snapshot 执行时发生内部错误：bad /x/y\"");
  // Three throws give three rows, and the command that succeeded adds none. The log receives the
  // same text as the reply, path included, so hiding paths is left to the log function.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "7|get_snapshot|命令 get_snapshot 执行时发生内部错误：bad /x/y",
                        "7|sync_throws|命令 sync_throws 执行时发生内部错误",
                        "7|get_snapshot|命令 get_snapshot 执行时发生内部错误：bad /x/y"}));
}

}  // namespace
}  // namespace plumacast::app
