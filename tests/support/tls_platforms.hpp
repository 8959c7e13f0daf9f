#pragma once
// One loopback TLS server that answers for a set of platform host names,
// with a certificate made for this run (openssl) that only the test trusts.
// Every request is logged with its method, host, path, query, headers and
// body; handlers are looked up by "host/path".

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "temp_dir.hpp"
#include "test_certificate.hpp"

namespace plumacast::test_support {

struct LoggedRequest {
  std::string method;
  std::string host;
  std::string path;    // decoded
  std::string target;  // the path and query as sent, before any decoding
  std::string query;   // the raw target after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
};

class TlsPlatforms {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit TlsPlatforms(std::vector<std::string> hosts)
      : dir_("plumacast-tls"), hosts_(std::move(hosts)) {
    const std::filesystem::path cert = dir_.path() / "cert.pem", key = dir_.path() / "key.pem";
    cert_ = cert.string();
    ok_ = make_test_certificate(dir_.path(), hosts_);
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server_->set_keep_alive_max_count(1);
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      LoggedRequest logged;
      logged.method = req.method;
      logged.host = req.get_header_value("Host");
      logged.host = logged.host.substr(0, logged.host.find(':'));
      logged.path = req.path;
      logged.target = req.target;
      const auto q = req.target.find('?');
      if (q != std::string::npos) logged.query = req.target.substr(q + 1);
      for (const auto& [n, v] : req.headers) logged.headers.emplace_back(n, v);
      logged.body = req.body;
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        log_.push_back(logged);
        auto it = routes_.find(logged.host + logged.path);
        if (it != routes_.end()) handler = it->second;
      }
      if (!handler) {
        res.status = 404;
        return;
      }
      handler(req, res);
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 200 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TlsPlatforms() {
    server_->stop();
    thread_.join();
  }
  TlsPlatforms(const TlsPlatforms&) = delete;
  TlsPlatforms& operator=(const TlsPlatforms&) = delete;

  bool ok() const { return ok_ && port_ > 0; }
  int port() const { return port_; }
  const std::string& ca_file() const { return cert_; }
  // curl connect-to entries sending every host's port 443 here.
  std::vector<std::string> connect_to() const {
    std::vector<std::string> out;
    for (const auto& h : hosts_) out.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
    return out;
  }

  void route(const std::string& host_path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[host_path] = std::move(handler);
  }
  // A fixed body with a status.
  void answer(const std::string& host_path, std::string body, int status = 200,
              std::string type = "application/json") {
    route(host_path,
          [body = std::move(body), status, type](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type);
          });
  }
  std::vector<LoggedRequest> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  TempDir dir_;
  std::vector<std::string> hosts_;
  std::string cert_;
  bool ok_ = false;
  std::unique_ptr<httplib::SSLServer> server_;
  std::map<std::string, Handler> routes_;
  std::vector<LoggedRequest> log_;
  std::mutex mutex_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace plumacast::test_support
