#include "plumacast/desktop/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "../support/temp_dir.hpp"

namespace plumacast::desktop {
namespace {

// A client that connects and then trickles one byte a second without ever
// finishing must not hold up a later launch: the running copy gives each
// connection two seconds in all.
TEST(SingleInstance, ATricklingClientDoesNotStallTheNextLaunch) {
  test_support::TempDir dir;
  auto first = claim_single_instance(dir.path(), {}, {});
  ASSERT_TRUE(first.guard) << first.error;

  std::string socket_path;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.is_socket()) socket_path = e.path().string();
  ASSERT_FALSE(socket_path.empty());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    while (!stop) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = claim_single_instance(dir.path(), {"--show"}, {});
  EXPECT_FALSE(second.guard);
  EXPECT_EQ(second.error, "");
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  trickle.join();
  ::close(fd);
}

// A launch that meets a copy which is ending must not hand its request to
// it (it would be lost with that copy): it waits until the copy has let go
// and then is the running copy itself.
TEST(SingleInstance, ALaunchWhileTheCopyEndsWaitsAndThenRuns) {
  test_support::TempDir dir;
  std::atomic<int> handed{0};
  auto first = claim_single_instance(dir.path(), {}, [&](std::vector<std::string>) { ++handed; });
  ASSERT_TRUE(first.guard) << first.error;
  mark_instance_quitting();

  std::promise<void> waiting;
  auto waits = waiting.get_future();
  InstanceClaim second;
  std::thread launch([&] {
    second = claim_single_instance(dir.path(), {"--show"}, {}, [&] { waiting.set_value(); });
  });
  // It waits only once the ending copy has told it so.
  const bool told = waits.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  first.guard.reset();
  launch.join();
  EXPECT_TRUE(told);
  EXPECT_TRUE(second.guard) << second.error;
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(handed.load(), 0);
}

}  // namespace
}  // namespace plumacast::desktop
