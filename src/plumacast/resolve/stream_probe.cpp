#include "plumacast/resolve/stream_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve {

namespace {

constexpr std::size_t kProbeRedirects = 5;

StreamProbe probe_streaming() {
  return {StreamAnswer::streaming, ""};
}

std::string probe_status_cause(long status) {
  return fmt::format("直播源返回 {}", status);
}

StreamProbe probe_tcp(std::string_view address, std::chrono::milliseconds limit);

StreamProbe probe_http(std::string_view address, const model::Settings& settings,
                       std::stop_token stop, std::chrono::milliseconds limit) {
  net::ClientOptions options;
  options.timeout = limit;
  options.redirect = [](const url::Url& target, std::size_t requested) {
    return requested < kProbeRedirects && (target.scheme() == "http" || target.scheme() == "https");
  };
  if (!base::text::trim(settings.proxy).empty()) {
    auto proxy = net::client_proxy_address(settings.proxy);
    if (!proxy) return {StreamAnswer::silent, proxy.error().message};
    options.proxy = *proxy;
  }
  const std::string options_proxy = options.proxy;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return {StreamAnswer::silent, client.error().message};
  std::string first;
  net::RequestOptions request;
  request.stop = stop;
  request.max_body = kStreamProbeBytes * 4;
  request.body_sink = [&first](std::string_view piece) {
    first.append(piece.substr(0, kStreamProbeBytes - std::min(first.size(), kStreamProbeBytes)));
    return first.size() < kStreamProbeBytes;
  };
  auto response = client->get(address, request);
  const bool playlist = first.starts_with("#EXTM3U");
  if (first.size() >= kStreamProbeBytes || (playlist && response)) return probe_streaming();
  if (!first.empty()) {
    return {StreamAnswer::silent,
            fmt::format("直播源只返回了文件头，{} 秒内没有媒体数据",
                        std::chrono::ceil<std::chrono::seconds>(limit).count()),
            true};
  }
  if (!response) {
    const std::string lower = text::ascii_lower(response.error().message);
    // curl says the same for a refusal and an unreachable host; only a
    // refusal by the stream's own host says the stream is gone.
    if (lower.find("couldn't connect") != std::string::npos && options_proxy.empty()) {
      StreamProbe again = probe_tcp(address, limit);
      if (again.answer == StreamAnswer::ended) return again;
      return {StreamAnswer::silent, response.error().message};
    }
    // ffmpeg does not check the certificates of its sources: a stream it
    // would record is not turned away here for one.
    if (lower.find("ssl") != std::string::npos || lower.find("certificate") != std::string::npos)
      return probe_streaming();
    if (response.error().message == "网络请求超时") {
      return {StreamAnswer::silent,
              fmt::format("直播源 {} 秒内没有应答",
                          std::chrono::ceil<std::chrono::seconds>(limit).count())};
    }
    // The answer puts "无法连接直播源：" before every cause.
    return {StreamAnswer::silent, response.error().message};
  }
  const long status = response->status;
  if (status == 404 || status == 403 || status == 410)
    return {StreamAnswer::ended, probe_status_cause(status)};
  if (status < 200 || status >= 300) return {StreamAnswer::silent, probe_status_cause(status)};
  return {StreamAnswer::silent, "直播源没有发送媒体数据"};
}

struct ProbeAddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// One TCP connection to the address's host and port.
StreamProbe probe_tcp(std::string_view address, std::chrono::milliseconds limit) {
  auto parsed = url::Url::parse(address);
  if (!parsed || !parsed->host()) return {StreamAnswer::silent, "直播源地址无效"};
  const std::string scheme = parsed->scheme();
  std::uint16_t fallback = 1935;
  if (scheme == "rtsp") fallback = 554;
  if (scheme == "rtmps" || scheme == "https") fallback = 443;
  if (scheme == "http") fallback = 80;
  const std::uint16_t port = parsed->port().value_or(fallback);
  std::string host = *parsed->host();
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return {StreamAnswer::silent, "无法解析直播源地址"};
  const std::unique_ptr<addrinfo, ProbeAddrInfoFree> list(found);
  bool refused = false;
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
      socklen_t len = sizeof(err);
      if (ready == 1) {
        (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        err = ETIMEDOUT;
      }
    }
    ::close(fd);
    if (err == 0) return probe_streaming();
    if (err == ECONNREFUSED) refused = true;
  }
  if (refused) return {StreamAnswer::ended, "连接被拒绝"};
  return {StreamAnswer::silent,
          fmt::format("直播源 {} 秒内没有应答",
                      std::chrono::ceil<std::chrono::seconds>(limit).count())};
}

}  // namespace

StreamProbe probe_stream(std::string_view address, const model::Settings& settings,
                         std::stop_token stop, std::chrono::milliseconds limit) {
  const std::string lower =
      text::ascii_lower(address.substr(0, std::min<std::size_t>(8, address.size())));
  if (lower.starts_with("http://") || lower.starts_with("https://"))
    return probe_http(address, settings, std::move(stop), limit);
  return probe_tcp(address, limit);
}

base::Result<model::ResolveResult> probed_stream_answer(const model::Room& room,
                                                        const model::Settings& settings,
                                                        std::stop_token stop) {
  model::ResolveResult r;
  r.platform = "direct";
  r.stream_url = lower_case_scheme(room.source);
  const StreamProbe probe = probe_stream(r.stream_url, settings, std::move(stop));
  if (probe.answer == StreamAnswer::streaming) {
    r.live = true;
    r.room_name = room.name;
    r.message = "直接直播流";
    return r;
  }
  r.stream_url.clear();
  r.message = "无法连接直播源：" + probe.cause;
  r.stream_silent = probe.answer == StreamAnswer::silent;
  r.stream_header_only = probe.header_only;
  return r;
}

}  // namespace plumacast::resolve
