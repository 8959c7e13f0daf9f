// Share links of a paste, expanded against loopback servers that answer for
// the platforms' host names (the transport hook of test builds).

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/test_certificate.hpp"
#include "../room_import_fixture.hpp"
#include "plumacast/core/room_import.hpp"
#include "plumacast/resolve/net.hpp"

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;
using import_test::ImportTest;

constexpr const char* kHosts[] = {"v.douyin.com",       "www.iesdouyin.com", "www.douyin.com",
                                  "v.kuaishou.com",     "live.kuaishou.com", "xhslink.com",
                                  "www.xiaohongshu.com"};

// One TLS server for every host above, with a self-signed certificate that
// the client trusts through the hook.
class Platforms {
 public:
  explicit Platforms(const std::filesystem::path& dir) {
    const auto cert = dir / "cert.pem", key = dir / "key.pem";
    ok_ = test_support::make_test_certificate(dir, {std::begin(kHosts), std::end(kHosts)});
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string host = req.get_header_value("Host");
      host = host.substr(0, host.find(':'));
      const int now = ++in_flight_;
      {
        std::unique_lock lock(mutex_);
        max_in_flight_ = std::max(max_in_flight_, now);
        // With a batch size set, each request waits (bounded) until its
        // batch has arrived: a client that fetches that many at a time
        // shows it however slowly the machine runs, and one that fetches
        // fewer waits out the bound on every request.
        if (batch_ > 0) {
          const int mine = ++arrivals_;
          const int batch_end = ((mine - 1) / batch_ + 1) * batch_;
          batch_arrived_.notify_all();
          batch_arrived_.wait_for(lock, kBatchWait, [&] { return arrivals_ >= batch_end; });
        }
      }
      auto it = routes_.find(host + req.path);
      if (it == routes_.end()) {
        res.status = 404;
      } else {
        it->second(res);
      }
      --in_flight_;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(10ms);
    resolve::net::test_hooks::Transport transport;
    for (const char* h : kHosts) {
      transport.connect_to.push_back(std::string(h) + ":443:127.0.0.1:" + std::to_string(port_));
    }
    transport.ca_file = cert.string();
    resolve::net::test_hooks::set_transport(transport);
  }
  ~Platforms() {
    resolve::net::test_hooks::set_transport({});
    server_->stop();
    thread_.join();
  }
  bool ok() const { return ok_ && port_ > 0 && server_->is_running(); }

  void redirect(const std::string& host_path, const std::string& to,
                std::chrono::milliseconds delay = 0ms) {
    routes_[host_path] = [to, delay](httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      res.status = 302;
      res.set_header("Location", to);
    };
  }
  void page(const std::string& host_path, const std::string& body) {
    routes_[host_path] = [body](httplib::Response& res) { res.set_content(body, "text/html"); };
  }
  int max_in_flight() {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  void answer_in_batches_of(int n) {
    std::lock_guard lock(mutex_);
    batch_ = n;
  }
  static constexpr auto kBatchWait = 2s;

 private:
  bool ok_ = false;
  std::unique_ptr<httplib::SSLServer> server_;
  std::map<std::string, std::function<void(httplib::Response&)>> routes_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> in_flight_{0};
  std::mutex mutex_;
  std::condition_variable batch_arrived_;
  int max_in_flight_ = 0;
  int batch_ = 0;
  int arrivals_ = 0;
};

TEST_F(ImportTest, ShareTextsBecomeTheStreamersPages) {
  Platforms p(dir_);
  // Douyin: the short link hops over the share domain to the profile page.
  p.redirect("v.douyin.com/sHaRe1/", "https://www.iesdouyin.com/share/user/MS4w_first?from=app");
  p.redirect("v.douyin.com/sHaRe2/", "https://www.iesdouyin.com/share/user/MS4w_first");
  // A landing page that names the streamer only in its body.
  p.redirect("v.douyin.com/landing/", "https://www.douyin.com/landing/9");
  p.page("www.douyin.com/landing/9", R"({"owner":"https:\/\/www.douyin.com\/user\/MS4w_body"})");
  p.redirect("v.kuaishou.com/kS1", "https://live.kuaishou.com/u/ks_user_1?fid=2");
  p.redirect("xhslink.com/live1", "https://www.xiaohongshu.com/livestream/5566?share=1");
  p.redirect("xhslink.com/profile1",
             "https://www.xiaohongshu.com/user/profile/5f0123456789abcdef012345");
  ASSERT_TRUE(p.ok());

  const std::string text =
      "7.43 复制打开抖音，看看【主播乙的直播】正在直播\u3000https://v.douyin.com/sHaRe1/\u3000"
      "Z@m.Ox 09/12\n"
      "同一个人|https://v.douyin.com/sHaRe2/\n"
      "https://v.douyin.com/landing/\n"
      "快手主播|【快手】https://v.kuaishou.com/kS1 复制此消息\n"
      "http://xhslink.com/live1，打开小红书\n"
      "https://xhslink.com/live1。\n"
      "https://xhslink.com/profile1\n"
      "https://v.douyin.com/gone/\n";
  auto r = import_rooms_from_text(*core_, text, false);
  ASSERT_TRUE(r) << r.error().message;
  // The two Douyin links of one streamer and the two spellings of the
  // Rednote link are one room each; the Rednote profile is refused; a link
  // that leads nowhere is kept as it is for the checks to try again.
  EXPECT_EQ(r->added, 5u);
  EXPECT_EQ(r->skipped_duplicates, 2u);
  EXPECT_EQ(r->failed_inputs, 1u);
  EXPECT_EQ(r->message, "小红书主页监控已停用，请使用有效直播间链接重新添加；已有任务和录像保留");
  EXPECT_EQ(sql("SELECT name, source, platform FROM rooms ORDER BY rowid"),
            "https://www.douyin.com/user/MS4w_first|https://www.douyin.com/user/MS4w_first|douyin\n"
            "https://www.douyin.com/user/MS4w_body|https://www.douyin.com/user/MS4w_body|douyin\n"
            "快手主播|https://live.kuaishou.com/u/ks_user_1|kuaishou\n"
            "https://www.xiaohongshu.com/livestream/5566?share=1|"
            "https://www.xiaohongshu.com/livestream/5566?share=1|rednote\n"
            "https://v.douyin.com/gone/|https://v.douyin.com/gone/|douyin\n");
}

TEST_F(ImportTest, ShareLinksAreFetchedFourAtATime) {
  Platforms p(dir_);
  std::string text;
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    p.redirect("v.douyin.com/slow" + n + "/", "https://www.douyin.com/user/MS4w_slow" + n);
    text += "https://v.douyin.com/slow" + n + "/\n";
  }
  p.answer_in_batches_of(4);
  ASSERT_TRUE(p.ok());
  const auto start = std::chrono::steady_clock::now();
  auto r = import_rooms_from_text(*core_, text, false);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->added, 8u);
  EXPECT_EQ(
      sql("SELECT count(*) FROM rooms WHERE source LIKE 'https://www.douyin.com/user/MS4w_slow%'"),
      "8\n");
  EXPECT_EQ(p.max_in_flight(), 4);
  // Fewer than four at a time waits out the batch bound on each of the
  // eight fetches.
  EXPECT_LT(took, 4 * Platforms::kBatchWait) << "the fetches did not run four at a time";
}

TEST_F(ImportTest, AProxyThatCannotBeUsedStopsAnImportWithShareLinks) {
  {
    auto db = core_->store.lock();
    auto settings = store::load_settings(*db);
    ASSERT_TRUE(settings);
    settings->proxy = "ftp://127.0.0.1:21";
    ASSERT_TRUE(store::write_settings(*db, *settings));
  }
  auto r =
      import_rooms_from_text(*core_, "https://live.bilibili.com/3\nhttps://v.douyin.com/x/", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "代理地址的类型不受支持，请使用 HTTP、HTTPS 或 SOCKS 代理");
  EXPECT_EQ(sql("SELECT count(*) FROM rooms"), "0\n");
  // Without a share link no client is needed.
  r = import_rooms_from_text(*core_, "https://live.bilibili.com/3", false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->added, 1u);
}

}  // namespace
}  // namespace plumacast::core
