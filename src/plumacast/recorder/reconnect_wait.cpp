/*
 * Keeps one wait function per platform behind a mutex and runs it before a reconnect resolves. The
 * wait takes a stop token while the caller has only a stop test, so a helper thread polls the test
 * and turns it into a token.
 */
#include "plumacast/recorder/reconnect_wait.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace plumacast::recorder {

namespace {

std::mutex g_wait_mutex;
std::map<std::string, ReconnectWait, std::less<>> g_waits;

}  // namespace

void install_reconnect_wait(std::string_view platform, ReconnectWait wait) {
  std::lock_guard lock(g_wait_mutex);
  if (wait) {
    g_waits.insert_or_assign(std::string(platform), std::move(wait));
  } else if (auto it = g_waits.find(platform); it != g_waits.end()) {
    g_waits.erase(it);
  }
}

bool wait_before_reconnect(core::CoreState& core, std::string_view platform,
                           const std::string& room_id, const std::function<bool()>& stopped) {
  ReconnectWait wait;
  {
    // Copied out and called after the lock is released, so a long wait holds up neither another
    // platform nor an install.
    std::lock_guard lock(g_wait_mutex);
    if (auto it = g_waits.find(platform); it != g_waits.end()) wait = it->second;
  }
  if (!wait) return true;
  std::stop_source stop;
  // The recording's stop is a flag, not a token: watched while the wait lasts.
  std::jthread watch([&stop, &stopped](std::stop_token done) {
    while (!done.stop_requested()) {
      if (stopped()) {
        stop.request_stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool go = wait(core, room_id, stop.get_token());
  watch.request_stop();
  // A stop the watcher saw wins even when the wait itself answered true.
  return go && !stop.stop_requested();
}

}  // namespace plumacast::recorder
