#pragma once
// A loopback HTTP server whose answers a test writes, on the host it names
// ("127.0.0.1", "::1"), over TLS when handed an SSL server; it keeps the
// paths it was asked for.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plumacast::test_support {

// One loopback server whose answers the test writes; it counts what it was
// asked.
class Origin {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  Origin(std::string host, Handler handler, httplib::Server* server = nullptr)
      : host_(std::move(host)),
        owned_(server == nullptr ? new httplib::Server : nullptr),
        server_(server != nullptr ? server : owned_.get()),
        handler_(std::move(handler)) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(req.path);
      }
      handler_(req, res);
    });
    port_ = server_->bind_to_any_port(host_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Origin() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  std::string host_;
  std::unique_ptr<httplib::Server> owned_;
  httplib::Server* server_;
  Handler handler_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// A body sent as a real source sends it: chunked, in several writes.
inline void send_in_bursts(httplib::Response& res, std::string body, std::string type) {
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_chunked_content_provider(type, [shared](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= shared->size()) {
      sink.done();
      return true;
    }
    const std::size_t piece = std::min<std::size_t>(shared->size() - offset, 16 * 1024);
    return sink.write(shared->data() + offset, piece);
  });
}

}  // namespace plumacast::test_support
