/*
 * Keeps one process-wide window host behind a mutex; find works on its own shared_ptr copy, so the
 * lookup runs unlocked and the host survives being replaced meanwhile.
 */
#include "plumacast/logins/login_window.hpp"

namespace plumacast::logins {

namespace {
std::mutex g_mutex;
std::shared_ptr<resolve::LoginWindowHost> g_host;
}  // namespace

void set_host(std::shared_ptr<resolve::LoginWindowHost> h) {
  std::lock_guard lock(g_mutex);
  g_host = std::move(h);
}

std::shared_ptr<resolve::LoginWindowHost> host() {
  std::lock_guard lock(g_mutex);
  return g_host;
}

resolve::LoginWindowRef find(std::string_view label) {
  auto h = host();
  return h ? h->find(label) : nullptr;
}

}  // namespace plumacast::logins
