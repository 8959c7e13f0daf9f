/*
 * Runs the TikTok check with a saved login and drops its answer if that login ends meanwhile.
 * check_saved_login fetches the session, check_room_authorized builds a client from its cookies,
 * and watched_check runs the check on a worker thread while the calling thread polls the session.
 * A result with a recordable stream then marks the shared login state as verified.
 */
#include "plumacast/sites/tiktok/authorized.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace plumacast::sites::tiktok {

std::optional<tiktok::TikTokResult<tiktok::CheckSuccess>> watched_check(
    const logins::tiktok::Session& session, const tiktok::CheckInput& input) {
  using namespace std::chrono_literals;
  std::stop_source check_stop;
  // Two reasons can end the check, the caller's stop and an ended session; both go through
  // check_stop, because a received token cannot be stopped from here.
  std::stop_callback forward(input.stop, [&check_stop] { check_stop.request_stop(); });
  std::promise<tiktok::TikTokResult<tiktok::CheckSuccess>> done;
  auto answer = done.get_future();
  // Declared after the promise and the stop source, so it is joined before they are destroyed; the
  // worker refers to both done and input.
  std::jthread worker([&input, &done, token = check_stop.get_token()] {
    tiktok::CheckInput in = input;
    in.stop = token;
    done.set_value(tiktok::check_room(in));
  });
  while (answer.wait_for(100ms) != std::future_status::ready) {
    if (!logins::tiktok::session_is_current(session)) {
      // The check's requests end on the stop; its answer is not used.
      check_stop.request_stop();
      worker.join();
      return std::nullopt;
    }
  }
  return answer.get();
}

}  // namespace plumacast::sites::tiktok

namespace plumacast::sites::tiktok {

TikTokResult<CheckSuccess> check_room_authorized(const logins::tiktok::Session& session,
                                                 const CheckInput& input,
                                                 bool& authorised_success) {
  using Cat = TikTokFailureCategory;
  // Without the session's first part there is nothing to build the cookie jar from.
  if (!session.first) {
    return std::unexpected(TikTokFailure{std::string(kSessionEndedText), Cat::invalid_response});
  }
  auto client = authorized_client(input.proxy, logins::tiktok::session_cookie_jar(*session.first));
  if (!client) return std::unexpected(client.error());
  CheckInput in = input;
  in.client = *client;
  auto outcome = sites::tiktok::watched_check(session, in);
  if (!outcome) {
    return std::unexpected(TikTokFailure{std::string(kSessionEndedText), Cat::invalid_response});
  }
  // A log-out that came while the answer was on its way: the old login's
  // result must not decide the room.
  if (!logins::tiktok::session_is_current(session)) {
    return std::unexpected(TikTokFailure{std::string(kSessionClearedText), Cat::invalid_response});
  }
  if (*outcome && (*outcome)->state.live_seen && !(*outcome)->stream_url.empty()) {
    auto& shared = logins::tiktok::shared();
    std::lock_guard lock(shared.mutex);
    // Compared under the mutex, because a new login may have replaced this session since the last
    // look; the old login's success must not mark the new one verified. The caller's flag is set
    // either way.
    if (shared.state.generation == session.second) shared.state.verified = true;
    authorised_success = true;
  }
  return std::move(*outcome);
}

std::optional<TikTokResult<CheckSuccess>> check_saved_login(const resolve::ResolveHost& app,
                                                            const CheckInput& input,
                                                            bool& authorised_success) {
  auto session = logins::tiktok::authorized_session(app, input.proxy);
  if (!session) return std::nullopt;
  return check_room_authorized(*session, input, authorised_success);
}

}  // namespace plumacast::sites::tiktok
