#pragma once
// Runs the test build of linkscout as a program against loopback platforms.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/tls_platforms.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/resolve/helper.hpp"

namespace linkscout::testing {

struct ProgramRun {
  int status = -1;
  std::string out, err;
  plumacast::base::json::Value doc;
  double seconds = 0;
};

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(LINKSCOUT_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline ProgramRun run_program(const plumacast::test_support::TlsPlatforms& platforms,
                              const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env = {}) {
  plumacast::os::Command command(LINKSCOUT_TEST_BUILD);
  command.args(args);
  std::string entries;
  for (const auto& e : platforms.connect_to()) entries += (entries.empty() ? "" : ";") + e;
  command.env("LINKSCOUT_TEST_CONNECT_TO", entries);
  command.env("LINKSCOUT_TEST_CA_FILE", platforms.ca_file());
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    command.env_remove(name);
  }
  for (const auto& [name, value] : env) command.env(name, value);
  plumacast::os::CaptureOptions options;
  options.timeout = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  auto captured = plumacast::os::run_capture(command, options);
  ProgramRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!captured) return r;
  r.status = captured->status.code_or_signal();
  r.out = captured->out;
  r.err = captured->err;
  if (auto doc = plumacast::base::json::parse(r.out, plumacast::base::json::Repeats::last_wins))
    r.doc = *doc;
  return r;
}

// Replies every module must turn into the same failure, whatever its
// platform: a cut or non-JSON body and the refusals by status.
struct FailureReply {
  std::string body;
  int status;
  std::string message;
};
inline std::vector<FailureReply> failure_replies() {
  return {{"{\"status_code\": 0, \"data\": {", 200, "平台返回的数据无法识别"},
          {"<html>请完成验证</html>", 200, "平台返回的数据无法识别"},
          {"{}", 403, "平台拒绝访问（HTTP 403）"},
          {"{}", 429, "平台请求过于频繁（HTTP 429）"},
          {"{}", 502, "平台请求失败（HTTP 502）"}};
}

// Serves each reply at `route` and runs `args` once per reply: every run
// ends with status 1 and the one-line failure of the reply's message.
inline void expect_failures(plumacast::test_support::TlsPlatforms& platforms,
                            const std::string& route, const std::vector<std::string>& args,
                            const std::vector<FailureReply>& replies,
                            const std::string& type = "application/json") {
  for (const auto& reply : replies) {
    platforms.answer(route, reply.body, reply.status, type);
    const auto r = run_program(platforms, args);
    EXPECT_EQ(r.status, 1) << reply.body;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "{\"is_live\": false, \"message\": \"" + reply.message + "\"}\n")
        << reply.body;
  }
}

// Addresses a module cannot read fail as a stream-step failure without a
// single request.
inline void expect_refused_addresses(plumacast::test_support::TlsPlatforms& platforms,
                                     const std::string& word,
                                     const std::vector<std::string>& addresses) {
  const std::size_t sent = platforms.log().size();
  for (const auto& address : addresses) {
    const auto r = run_program(platforms, {word, address});
    EXPECT_EQ(r.status, 1) << address;
    ASSERT_TRUE(r.doc["message"].is_string()) << r.out;
    EXPECT_NE(r.doc["message"].get<std::string>().find("失败"), std::string::npos) << r.out;
  }
  EXPECT_EQ(platforms.log().size(), sent);
}

// The record's keys in their order, as the app reads them.
inline const std::vector<std::string>& record_keys() {
  static const std::vector<std::string> k = {
      "platform",        "anchor_name", "is_live",    "title",       "quality",
      "flv_url",         "m3u8_url",    "record_url", "backup_urls", "live_url",
      "live_session_id", "account_id",  "avatar",     "avatar_url"};
  return k;
}

inline std::vector<std::string> keys(const plumacast::base::json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// The contract with the program: the run's output goes through plumacast's
// own reader of helper documents, and every field the reader keeps holds
// what linkscout answered: the live word, the session id as linkscout wrote
// it, the streamer's name, account and picture, the live page, and every
// stream line (the record line and its backups; which one records first is
// the reader's own ranking).
inline void expect_program_keeps(const ProgramRun& run, const std::string& word) {
  SCOPED_TRACE("plumacast reads " + word + ": " + run.out);
  auto document = plumacast::resolve::parse_helper_output(run.out);
  ASSERT_TRUE(document);
  auto read = plumacast::resolve::resolve_result_from_helper_json(*document, run.status == 0, word,
                                                                  "fallback");
  ASSERT_TRUE(read) << read.error().message;
  const auto& doc = run.doc;
  const auto text = [&doc](const char* key) {
    return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
  };
  EXPECT_EQ(read->platform, word);
  EXPECT_EQ(read->live, doc["is_live"].get<bool>());
  EXPECT_EQ(read->live_session_id, text("live_session_id"));
  EXPECT_EQ(read->room_name, text("anchor_name").empty() ? "fallback" : text("anchor_name"));
  EXPECT_EQ(read->account_id, text("account_id"));
  EXPECT_EQ(read->avatar_url, text("avatar").empty() ? text("avatar_url") : text("avatar"));
  EXPECT_EQ(read->live_page_url, text("live_url"));
  std::vector<std::string> answered;
  for (const char* key : {"record_url", "flv_url", "m3u8_url"}) {
    if (!text(key).empty()) answered.push_back(text(key));
  }
  for (const auto& line : doc["backup_urls"]) answered.push_back(line.get<std::string>());
  std::vector<std::string> kept = read->backup_urls;
  if (!read->stream_url.empty()) kept.push_back(read->stream_url);
  std::sort(answered.begin(), answered.end());
  answered.erase(std::unique(answered.begin(), answered.end()), answered.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, answered);
}

}  // namespace linkscout::testing
