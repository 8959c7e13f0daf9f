#pragma once
// The loopback HTTP layer of the player's media: a listener on 127.0.0.1
// with a random port that reads one request head per connection (at most
// 8 KiB within 5 s) and hands it to a handler with a responder that writes
// the answer once and closes the connection. Heads still being read and
// requests being answered have caps of their own: a new connection drops
// the oldest unfinished head rather than be refused, so idle sockets never
// lock the player out, and one is refused only while 16 answers are open.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::review {

struct MediaRequest {
  std::string method;
  std::string path;   // the target before any "?"
  std::string query;  // after the first "?", as sent
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> range;
  std::uint16_t local_port = 0;  // the listener's port the request came to
};

struct MediaResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The rest of the body, asked for piece by piece after `body` until it
  // answers nothing; the headers' Content-Length counts all of it. When a
  // piece cannot be had the connection ends short, and the client, seeing
  // fewer bytes than promised, asks again from where it got.
  std::function<std::optional<std::string>()> more = nullptr;
};

// Called at most once; a responder dropped unused closes the connection.
using MediaResponder = std::move_only_function<void(MediaResponse)>;
using MediaHandler = std::function<void(MediaRequest, MediaResponder)>;

inline constexpr std::size_t kMaxRequestHead = 8192;
inline constexpr std::size_t kMaxHeadsInProgress = 16;
inline constexpr std::size_t kMaxAnsweringConnections = 16;

// The head up to and including its blank line. None for anything that is
// not one HTTP/1.0 or HTTP/1.1 request line with well-formed header lines
// (a NUL byte, a folded line, a second Host, Origin or Range included).
std::optional<MediaRequest> parse_request_head(std::string_view head);

// Status line, the headers in order, "Content-Length" when the headers have
// none, "Connection: close", then the body (not what `more` gives).
std::string serialize_response(const MediaResponse& response);

class MediaListener {
 public:
  struct Loop;

  // Binds 127.0.0.1 on a port the system picks and starts serving.
  static base::Result<std::shared_ptr<MediaListener>> start(MediaHandler handler);
  MediaListener(const MediaListener&) = delete;
  MediaListener& operator=(const MediaListener&) = delete;
  ~MediaListener();

  std::uint16_t port() const { return port_; }
  // Connections accepted and not yet closed.
  std::size_t open_connections() const;

 private:
  MediaListener() = default;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace plumacast::review
