#include "plumacast/review/media_server.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "plumacast/os/blocking_pool.hpp"
#include "plumacast/review/player.hpp"
#include "plumacast/review/queue.hpp"
#include "plumacast/store/review_store.hpp"

namespace plumacast::review {

namespace {

#ifdef NDEBUG
constexpr bool kDevelopmentBuild = false;
#else
constexpr bool kDevelopmentBuild = true;
#endif

// Never dropped: the listener's thread may still hand over a request while
// the program's statics are being destroyed at exit.
os::BlockingPool& media_pool() {
  static auto* pool = new os::BlockingPool("review-media", 4);
  return *pool;
}

bool visible_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// No link is followed on any component, so a folder of the path swapped
// for a link after the binding leads nowhere; O_NONBLOCK keeps a FIFO from
// holding the thread, and anything but a plain file is refused by the caller.
int open_without_links(const std::filesystem::path& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// Up to `length` bytes from `start`; fewer only at the end of the file.
std::optional<std::string> read_range(int fd, std::uint64_t start, std::uint64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

MediaResponse unsatisfiable(std::uint64_t size) {
  return {416, {{"Content-Range", fmt::format("bytes */{}", size)}}, {}};
}

struct ServedRange {
  std::uint64_t start = 0, last = 0, total = 0;
};

// The "bytes START-LAST/TOTAL" of a 206 answer.
std::optional<ServedRange> served_range(const MediaResponse& response) {
  if (response.status != 206) return std::nullopt;
  for (const auto& [name, value] : response.headers) {
    if (name != "Content-Range") continue;
    std::string_view text = value;
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
      return std::nullopt;
    }
    auto start = parse_number(text.substr(0, dash));
    auto last = parse_number(text.substr(dash + 1, slash - dash - 1));
    auto total = parse_number(text.substr(slash + 1));
    if (!start || !last || !total) return std::nullopt;
    return ServedRange{*start, *last, *total};
  }
  return std::nullopt;
}

void set_header(MediaResponse& response, std::string_view name, std::string value) {
  for (auto& [n, v] : response.headers) {
    if (n == name) v = std::move(value);
  }
}

// WebKit's media source takes the length of a 206 answer for the length of
// the file, and playback stopped where the first 1 MiB ended. So a GET is
// answered for the whole range it asks for. Every piece after the first is
// served like a request of its own: 1 MiB at most in memory, and the
// binding, the file's identity and its size checked again each time. A
// piece refused or of another file ends the answer short.
void answer_whole_range(const std::shared_ptr<core::CoreState>& core, const MediaRequest& request,
                        MediaResponse& response) {
  const auto first = served_range(response);
  if (!first) return;
  std::optional<std::string_view> range;
  if (request.range && visible_ascii(*request.range)) range = *request.range;
  const auto wanted = requested_range(range, first->total);
  if (!wanted || wanted->first != first->start || wanted->second <= first->last) return;
  const std::uint64_t last = wanted->second;
  const std::uint64_t total = first->total;
  set_header(response, "Content-Range", fmt::format("bytes {}-{}/{}", first->start, last, total));
  set_header(response, "Content-Length", std::to_string(last - first->start + 1));
  response.more = [core, piece = request, next = first->last + 1, last,
                   total]() mutable -> std::optional<std::string> {
    if (next > last) return std::nullopt;
    piece.range = fmt::format("bytes={}-{}", next, last);
    MediaResponse answer;
    try {
      answer = serve_media(*core, piece);
    } catch (...) {
      return std::nullopt;
    }
    const auto got = served_range(answer);
    if (!got || got->start != next || got->total != total || answer.body.empty() ||
        answer.body.size() > last - next + 1) {
      return std::nullopt;
    }
    next += answer.body.size();
    return std::move(answer.body);
  };
}

}  // namespace

bool accepted_origin(std::string_view origin, bool development) {
  return origin == kPageOrigin || (development && origin == kDevelopmentOrigin);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> requested_range(
    const std::optional<std::string_view>& range, std::uint64_t size) {
  if (size == 0) return std::nullopt;
  if (!range) return std::pair{std::uint64_t{0}, size - 1};
  std::string_view text = *range;
  constexpr std::string_view kUnit = "bytes=";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = text.substr(0, dash);
  const std::string_view last = text.substr(dash + 1);
  if (last.find(',') != std::string_view::npos) return std::nullopt;

  std::uint64_t start = 0;
  std::uint64_t end = size - 1;
  if (!first.empty()) {
    auto s = parse_number(first);
    if (!s) return std::nullopt;
    start = *s;
    if (!last.empty()) {
      auto e = parse_number(last);
      if (!e) return std::nullopt;
      end = *e;
    }
  } else {
    auto suffix = parse_number(last);
    if (!suffix || *suffix == 0) return std::nullopt;
    start = *suffix > size ? 0 : size - *suffix;
  }
  if (start >= size || end < start) return std::nullopt;
  return std::pair{start, std::min(end, size - 1)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(
    const std::optional<std::string_view>& range, std::uint64_t size) {
  auto wanted = requested_range(range, size);
  if (wanted) wanted->second = std::min(wanted->second, wanted->first + (kMaxRangeLength - 1));
  return wanted;
}

MediaResponse status_response(int status) {
  return {status, {{"Cache-Control", "no-store"}}, {}};
}

std::string media_content_type(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::ranges::transform(ext, ext.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  if (ext == "mp4") return "video/mp4";
  if (ext == "mkv") return "video/x-matroska";
  if (ext == "webm") return "video/webm";
  if (ext == "flv") return "video/x-flv";
  if (ext == "ts") return "video/mp2t";
  if (ext == "mp3") return "audio/mpeg";
  return "application/octet-stream";
}

MediaResponse serve_media(core::CoreState& core, const MediaRequest& request) {
  // A page of another site reaches the loopback port through a name that
  // resolves to 127.0.0.1; only the listener's own address is served.
  if (request.host != fmt::format("127.0.0.1:{}", request.local_port)) return status_response(403);
  if (core.exiting.load()) return status_response(403);
  if (request.method != "GET" && request.method != "HEAD") return status_response(405);

  std::string origin(kPageOrigin);
  if (request.origin && visible_ascii(*request.origin)) {
    if (!accepted_origin(*request.origin, kDevelopmentBuild)) return status_response(403);
    origin = *request.origin;
  }

  if (!request.path.starts_with(kMediaPathPrefix)) return status_response(403);
  const std::string_view job_id = std::string_view(request.path).substr(kMediaPathPrefix.size());
  std::string_view session;
  std::string_view token;
  constexpr std::string_view kSession = "session=";
  constexpr std::string_view kToken = "&token=";
  if (std::string_view query = request.query; query.starts_with(kSession)) {
    query.remove_prefix(kSession.size());
    if (const auto at = query.find(kToken); at != std::string_view::npos) {
      session = query.substr(0, at);
      token = query.substr(at + kToken.size());
    }
  }
  if (!is_uuid_text(job_id)) return status_response(403);
  std::filesystem::path bound_file;
  core::FileFingerprint bound_fingerprint;
  std::uint64_t bound_device = 0;
  std::uint64_t bound_inode = 0;
  {
    std::lock_guard lock(core.review.binding_mutex);
    if (!core.review.binding || !binding_matches(job_id, session, token, *core.review.binding)) {
      return status_response(403);
    }
    bound_file = core.review.binding->file;
    bound_fingerprint = core.review.binding->fingerprint;
    bound_device = core.review.binding->device;
    bound_inode = core.review.binding->inode;
  }

  std::string file_path;
  {
    auto db = core.store.lock();
    auto job = store::get_job(*db, job_id);
    if (!job || !*job || (*job)->status != "completed") return status_response(404);
    file_path = (*job)->file_path;
  }

  // The file bound, unchanged since: a replaced or rewritten recording is
  // no longer the one the transcript was made of.
  File file(open_without_links(bound_file));
  if (file.fd() < 0) return status_response(404);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return status_response(404);
  if (!(fingerprint_of(st) == bound_fingerprint)) return status_response(404);
  if (static_cast<std::uint64_t>(st.st_dev) != bound_device ||
      static_cast<std::uint64_t>(st.st_ino) != bound_inode) {
    return status_response(404);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);

  if (request.method == "HEAD") {
    return {200,
            {{"Content-Length", std::to_string(size)},
             {"Accept-Ranges", "bytes"},
             {"Cache-Control", "no-store"},
             {"Access-Control-Allow-Origin", origin}},
            {}};
  }

  std::optional<std::string_view> range;
  if (request.range && visible_ascii(*request.range)) range = *request.range;
  const auto served = parse_range(range, size);
  if (!served) return unsatisfiable(size);
  const auto [start, end] = *served;
  const std::string type = media_content_type(file_path);

  auto bytes = read_range(file.fd(), start, end - start + 1);
  if (!bytes) return status_response(500);
  std::uint64_t total = size;
  if (bytes->size() < end - start + 1) {
    // The file became shorter since it was measured: the headers state the
    // bytes actually read and the length the file has now.
    struct stat now {};
    if (::fstat(file.fd(), &now) != 0) return status_response(500);
    total = std::max(static_cast<std::uint64_t>(now.st_size), start + bytes->size());
    if (bytes->empty()) return unsatisfiable(total);
  }
  const std::uint64_t last = start + bytes->size() - 1;
  return {206,
          {{"Content-Type", type},
           {"Accept-Ranges", "bytes"},
           {"Content-Range", fmt::format("bytes {}-{}/{}", start, last, total)},
           {"Content-Length", std::to_string(bytes->size())},
           {"Cache-Control", "no-store"},
           {"Access-Control-Allow-Origin", origin}},
          std::move(*bytes)};
}

void media_task(std::shared_ptr<core::CoreState> core, MediaRequest request,
                MediaResponder responder, os::Semaphore::Permit permit) {
  MediaResponse response;
  try {
    response = serve_media(*core, request);
    if (request.method == "GET") answer_whole_range(core, request, response);
  } catch (...) {
    response = status_response(500);
  }
  // The permit covers the whole answer, every piece of it.
  responder(std::move(response));
  permit.release();
}

void media_scheme_entry(const std::shared_ptr<core::CoreState>& core, MediaRequest request,
                        MediaResponder responder) {
  auto permit = core->review.media_read_permits.try_acquire();
  if (!permit) {
    responder({503, {{"Retry-After", "1"}}, {}});
    return;
  }
  (void)media_pool().submit([core, request = std::move(request), responder = std::move(responder),
                             permit = std::move(*permit)]() mutable {
    media_task(std::move(core), std::move(request), std::move(responder), std::move(permit));
  });
}

base::Result<std::uint16_t> ensure_media_listener(const std::shared_ptr<core::CoreState>& core) {
  core::ReviewState& state = core->review;
  std::lock_guard lock(state.listener_mutex);
  if (state.media_listener) return state.media_port;
  // The listener lives in the core it serves, so it holds the core weakly.
  std::weak_ptr<core::CoreState> weak = core;
  auto started = MediaListener::start([weak](MediaRequest request, MediaResponder responder) {
    auto held = weak.lock();
    if (!held) {
      responder(status_response(403));
      return;
    }
    media_scheme_entry(held, std::move(request), std::move(responder));
  });
  if (!started) return base::fail(std::move(started.error()));
  state.media_port = (*started)->port();
  state.media_listener = std::move(*started);
  return state.media_port;
}

}  // namespace plumacast::review
