/*
 * Checks when a room's stop hold, registered as a recording is stopped, is released by later
 * detections. Each detection is fed to refresh_stop_request, which remembers a first sighting in
 * the hold and drops the hold when a second one confirms it. The registry is a plain value owned
 * by each test, so no state passes between tests.
 */
#include "plumacast/core/stop_holds.hpp"

#include <gtest/gtest.h>

namespace plumacast::core {
namespace {

model::ResolveResult live(std::string session, std::string stream = "http://s/1.flv") {
  model::ResolveResult r;
  r.live = true;
  r.live_session_id = std::move(session);
  r.stream_url = std::move(stream);
  return r;
}

// A default result is neither live nor in need of verification, which counts as a real offline
// sighting.
model::ResolveResult offline() {
  return {};
}

model::ResolveResult unverified() {
  model::ResolveResult r;
  r.needs_verification = true;
  return r;
}

// Feeds detections one after another and says whether the hold survived.
bool survives(std::string_view source, std::string_view session,
              const std::vector<model::ResolveResult>& detections) {
  StopHoldRegistry holds;
  register_stop_request(holds, "r", source, session);
  for (const auto& d : detections) refresh_stop_request(holds, "r", d);
  return has_stop_request(holds, "r");
}

// Two offline sightings release any hold, and a live one between them starts the count again. A
// manual hold also goes when the same new session is seen twice: in s2, s3, s3 the s3 replaces s2
// as candidate and its repeat confirms it.
TEST(StopHolds, ReleaseRules) {
  struct Case {
    const char* what;
    std::string_view source;
    // An id with a dot or over 256 bytes is stored as empty, and such a hold can no longer be
    // released by a new session.
    std::string session;
    std::vector<model::ResolveResult> detections;
    bool survives;
  } cases[] = {
      {"two offline", "manual", "s1", {offline(), offline()}, false},
      {"offline live offline", "manual", "s1", {offline(), live("s1"), offline()}, true},
      {"unverified does not break the count",
       "manual",
       "s1",
       {offline(), unverified(), offline()},
       false},
      {"same new session twice", "manual", "s1", {live("s2"), live("s2")}, false},
      {"old id in between", "manual", "s1", {live("s2"), live("s1"), live("s2")}, true},
      {"another new id restarts", "manual", "s1", {live("s2"), live("s3"), live("s3")}, false},
      {"no stream address", "manual", "s1", {live("s2", ""), live("s2", "")}, true},
      {"invalid new id", "manual", "s1", {live("s.2"), live("s.2")}, true},
      {"duration limit ignores sessions", "duration_limit", "s1", {live("s2"), live("s2")}, true},
      {"duration limit ends offline", "duration_limit", "", {offline(), offline()}, false},
      {"dot makes the stored id empty", "manual", "a.b", {live("s2"), live("s2")}, true},
      {"257 bytes make it empty", "manual", std::string(257, 'a'), {live("s2"), live("s2")}, true},
      {"256 bytes are kept", "manual", std::string(256, 'a'), {live("s2"), live("s2")}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(survives(c.source, c.session, c.detections), c.survives) << c.what;
}

TEST(StopHolds, RegisterReplacesAndPruneKeepsExistingRooms) {
  StopHoldRegistry holds;
  register_stop_request(holds, "a", "manual", "s1");
  refresh_stop_request(holds, "a", offline());
  EXPECT_TRUE(holds.at("a").offline_seen);
  register_stop_request(holds, "a", "manual", "s1");
  // Registering again starts afresh, so an offline sighting from before the new stop cannot count
  // towards its release.
  EXPECT_FALSE(holds.at("a").offline_seen);
  EXPECT_FALSE(holds.at("a").candidate_session_id);
  register_stop_request(holds, "b", "duration_limit", "");
  // The list names the rooms to keep; holds of other rooms are dropped, and an empty list drops
  // them all.
  prune_stop_requests(holds, {"b", "c"});
  EXPECT_FALSE(has_stop_request(holds, "a"));
  EXPECT_EQ(holds.at("b").source, "duration_limit");
  prune_stop_requests(holds, {});
  EXPECT_TRUE(holds.empty());
}

TEST(StopHolds, RecheckOnlyAfterOneMatchingSighting) {
  StopHoldRegistry holds;
  EXPECT_FALSE(stop_request_recheck(holds, "r", false).recheck);
  register_stop_request(holds, "r", "manual", "s1");
  EXPECT_FALSE(stop_request_recheck(holds, "r", false).recheck);
  // The first sight of s2 leaves the hold one confirmation short of release, which is when an
  // early recheck is asked for.
  refresh_stop_request(holds, "r", live("s2"));
  EXPECT_TRUE(stop_request_recheck(holds, "r", false).recheck);
  EXPECT_FALSE(stop_request_recheck(holds, "r", true).recheck);
  EXPECT_EQ(stop_request_recheck(holds, "r", true).min_delay_seconds, 5u);
  register_stop_request(holds, "d", "duration_limit", "");
  refresh_stop_request(holds, "d", offline());
  // A duration-limit hold asks for no early recheck, even with one offline sighting recorded.
  EXPECT_FALSE(stop_request_recheck(holds, "d", false).recheck);
}

}  // namespace
}  // namespace plumacast::core
