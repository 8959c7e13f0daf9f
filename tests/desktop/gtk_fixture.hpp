#pragma once
// Tests of the desktop layer run under a real X server (xvfb-run). The test
// thread is GTK's main thread: it turns the loop while the body runs on a
// worker, the way the program's tasks call the layer.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <thread>

#include "plumacast/desktop/main_thread.hpp"

namespace plumacast::desktop::testing {

// Skips the test when no display can be opened at all.
#define PLUMACAST_REQUIRE_DISPLAY()                                          \
  do {                                                                       \
    if (!::plumacast::desktop::init_toolkit()) GTEST_SKIP() << "no display"; \
  } while (0)

inline void with_loop(const std::function<void()>& body) {
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
    quit_loop(0);
  });
  run_loop();
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace plumacast::desktop::testing
