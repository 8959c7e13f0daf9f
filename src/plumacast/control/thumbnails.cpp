/*
 * Makes a room's thumbnail as a base64 data URL, trying one source after another until one gives a
 * picture. For a room that records, live_thumbnail uses a frame of the file being written, then
 * the stored avatar or cover. For other rooms it goes from the stored pictures to one named on the
 * room's page, those a fresh check returns and last a frame ffmpeg takes from the stream. An error
 * means a step could not be carried out; success with an empty optional means there is no picture.
 * One permit, taken before the first download, is held for the whole call.
 */
#include "plumacast/control/thumbnails.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "plumacast/base/text.hpp"
#include "plumacast/control/detection.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/regex.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::control {

namespace {

using namespace std::chrono_literals;

constexpr auto kHttpTimeout = 12s;
constexpr auto kFrameTimeout = 12s;
constexpr std::size_t kRedirects = 5;

// An address that does not parse, or has another scheme such as file, is refused before the HTTP
// client sees it.
bool is_web_address(std::string_view address) {
  auto parsed = resolve::url::Url::parse(address);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

std::string content_type(const resolve::net::Response& response) {
  auto value = response.header("content-type").value_or("");
  // Parameters go first, then spaces and case, so "image/JPEG ; q=1" compares equal to
  // "image/jpeg".
  if (auto semi = value.find(';'); semi != std::string::npos) value.resize(semi);
  return resolve::text::ascii_lower(base::text::trim(value));
}

base::Status store_pictures(core::CoreState& core, const std::string& room_id,
                            std::string_view avatar, std::string_view cover) {
  // Returns before the store is locked when there is nothing to write.
  if (avatar.empty() && cover.empty()) return {};
  auto db = core.store.lock();
  return store::update_room_pictures(*db, room_id, avatar, cover);
}

// The first of the two addresses that gives a picture.
std::optional<std::string> first_picture(const resolve::net::HttpClient& client,
                                         std::string_view avatar, std::string_view cover) {
  // The avatar goes first. An address that is empty or gives no picture only moves on to the next,
  // so one dead link does not hide the other picture.
  for (auto address : {avatar, cover}) {
    if (address.empty()) continue;
    if (auto picture = fetch_cover_image(client, address)) return picture;
  }
  return std::nullopt;
}

// The room's own page, or nothing on any failure of the download.
std::optional<std::string> read_room_page(const resolve::net::HttpClient& client,
                                          std::string_view source) {
  resolve::net::RequestOptions request;
  request.max_body = kPageLimit;
  auto response = client.get(source, request);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  // The body is itself optional, so a successful response without one also gives nothing.
  return std::move(response->body);
}

// The file the room's recording is writing, while it records.
std::optional<std::string> recording_file(core::CoreState& core, const std::string& room_id) {
  std::shared_ptr<core::ActiveTask> task;
  {
    std::lock_guard lock(core.active_recordings.mutex);
    auto it = core.active_recordings.value.find(room_id);
    if (it == core.active_recordings.value.end()) return std::nullopt;
    // The shared pointer keeps the task alive once the map's lock is gone, even if the recording
    // ends now. The file's mutex is therefore never taken inside active_recordings.mutex.
    task = it->second;
  }
  std::lock_guard lock(task->current_file->mutex);
  if (task->current_file->path.empty()) return std::nullopt;
  return task->current_file->path;
}

// One frame of the file being written: from its last seconds where the
// container can seek from its end, else its first frame. Nothing while it
// holds no video yet.
Thumbnail recording_frame(const model::Settings& settings, const std::string& file) {
  auto ffmpeg = core::ffmpeg_path(settings);
  if (!ffmpeg) return std::unexpected(ffmpeg.error());
  // The first try seeks to three seconds before the end, the second reads from the start. Only a
  // try without a usable frame leads to the second; a failed launch or a timeout ends both. Each
  // try has its own 12 second limit.
  for (const bool from_end : {true, false}) {
    os::Command command(ffmpeg->string());
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
    if (from_end) args.insert(args.end(), {"-sseof", "-3"});
    // The "file:" prefix keeps ffmpeg from reading a colon in the path as a protocol. The width
    // becomes 480 and -2 keeps the proportions with an even height: 1920x1080 gives 480x270, and
    // 1080x1920 gives 480x854.
    args.insert(args.end(), {"-i", "file:" + file, "-an", "-frames:v", "1", "-vf", "scale=480:-2",
                             "-q:v", "5", "-f", "image2", "pipe:1"});
    command.args(args);
    os::CaptureOptions options;
    options.timeout = kFrameTimeout;
    options.max_stdout = kPictureLimit;
    options.max_stderr = 64 * 1024;
    options.linger_after_exit = 1s;
    auto run = os::run_capture(std::move(command), options);
    if (!run) return std::unexpected(run.error());
    if (run->timed_out) return base::fail(std::string(kThumbnailTimeoutText));
    // Output cut off at the limit would be a broken JPEG, so it counts as no frame, as does output
    // too small to be a picture.
    if (run->status.success() && !run->out_truncated && run->out.size() >= kSmallestFrame)
      return std::optional(data_url("image/jpeg", run->out));
  }
  return std::optional<std::string>();
}

// Waits for one of the two thumbnail permits; the shutdown ends the wait.
std::optional<os::Semaphore::Permit> thumbnail_permit(core::CoreState& core) {
  // Waits in slices of half a second, since a single long wait would not notice exiting until a
  // permit came free.
  while (!core.exiting.load()) {
    if (auto permit = core.thumbnail_permits.acquire_for(500ms)) return permit;
  }
  return std::nullopt;
}

}  // namespace

std::string data_url(std::string_view mime, std::string_view bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters: 5 bytes need 4 * ((5 + 2) / 3) =
  // 8, and none need 0. EVP_EncodeBlock also writes a closing zero, which lands on the string's
  // own terminator.
  std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "data:" + std::string(mime) + ";base64," + encoded;
}

std::optional<std::string> image_mime_type(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.starts_with(sig); };
  if (b.size() < 3) return std::nullopt;
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  // The length is given because the signature holds raw bytes, and all 8 must match.
  if (b.size() >= 8 && starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (b.size() < 6) return std::nullopt;
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF also opens WAV and AVI files, so the format name at byte 8 decides. Bytes 4 to 7 hold a
  // length that differs from file to file and are skipped.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

base::Result<resolve::net::HttpClient> thumbnail_http_client(const model::Settings& settings) {
  resolve::net::ClientOptions options;
  options.timeout = kHttpTimeout;
  options.user_agent = std::string(resolve::net::kUserAgent);
  options.proxy = std::string(base::text::trim(settings.proxy));
  // Picture hosts and room pages redirect through their own CDNs.
  options.redirect = [](const resolve::url::Url&, std::size_t requested) {
    return requested <= kRedirects;
  };
  return resolve::net::HttpClient::create(std::move(options));
}

std::optional<std::string> fetch_cover_image(const resolve::net::HttpClient& client,
                                             std::string_view url) {
  if (!is_web_address(url)) return std::nullopt;
  resolve::net::RequestOptions request;
  request.max_body = kPictureLimit;
  auto response = client.get(url, request);
  if (!response || response->status < 200 || response->status > 299 || !response->body) {
    return std::nullopt;
  }
  const std::string& body = *response->body;
  // The signature outranks the header, as servers often mislabel pictures: a JPEG sent as
  // application/octet-stream still passes. The header counts only when no signature is recognised.
  const std::string mime = image_mime_type(body).value_or(content_type(*response));
  if (body.size() < kSmallestPicture) return std::nullopt;
  if (mime != "image/png" && mime != "image/gif" && mime != "image/jpeg" && mime != "image/webp") {
    return std::nullopt;
  }
  return data_url(mime, body);
}

std::optional<std::string> page_picture_address(std::string_view page) {
  // Compiled once, at the first call. The first two find the page's preview picture with the
  // attributes in either order; the third looks in embedded JSON, where the address may be the
  // first entry of a url_list.
  static const std::array<resolve::regex::Regex, 3> patterns{
      resolve::regex::Regex::must(
          R"((?is)<meta[^>]+(?:property|name)\s*=\s*["'](?:og:image|twitter:image)["'][^>]+content\s*=\s*["']([^"']+)["'])"),
      resolve::regex::Regex::must(
          R"((?is)<meta[^>]+content\s*=\s*["']([^"']+)["'][^>]+(?:property|name)\s*=\s*["'](?:og:image|twitter:image)["'])"),
      resolve::regex::Regex::must(
          R"RE((?is)"(?:avatar_thumb|avatar_url|avatarUrl|cover|cover_url|room_cover|keyframe)"\s*:\s*(?:\{.{0,1800}?"url_list"\s*:\s*\[\s*)?"([^"]+)")RE"),
  };
  // Only the first match of each pattern is tried. If it is not a web address, such as a relative
  // path, the next pattern gets its turn.
  for (const auto& pattern : patterns) {
    auto match = pattern.find(page);
    if (!match) continue;
    std::string address(match->group(page, 1));
    for (auto escaped : {"\\u002F", "\\u002f", "\\/"}) {
      address = resolve::text::replace_all(address, escaped, "/");
    }
    // In HTML attributes an ampersand is written as an entity: "?w=1&amp;h=2" has to become
    // "?w=1&h=2", or the server sees a wrong parameter name.
    address = resolve::text::replace_all(address, "&amp;", "&");
    if (address.starts_with("//")) address = "https:" + address;
    if (address.starts_with("https://") || address.starts_with("http://")) return address;
  }
  return std::nullopt;
}

Thumbnail grab_stream_frame(core::CoreState& /*core*/, const model::Settings& settings,
                            std::string_view url, std::string_view platform) {
  auto ffmpeg = core::ffmpeg_path(settings);
  if (!ffmpeg) return std::unexpected(ffmpeg.error());
  // The same schemes a recording may open: never a local file.
  auto gated = recorder::gate_stream_url(url);
  // A refused address means no picture rather than an error, so the caller shows a room without a
  // thumbnail.
  if (!gated) return std::optional<std::string>();

  auto proxy = recorder::stream_ffmpeg_proxy(platform, settings.proxy);
  if (!proxy) return std::unexpected(proxy.error());

  os::Command command(ffmpeg->string());
  // rw_timeout is in microseconds: 8 seconds, below the 12 of kFrameTimeout, so ffmpeg itself
  // gives up on a silent connection before the whole run times out.
  command.args({"-hide_banner", "-loglevel", "error", "-rw_timeout", "8000000", "-user_agent",
                std::string(resolve::net::kUserAgent)});
  // An input option, so it has to stand before -i; after it, ffmpeg would not apply it to the
  // stream.
  if (const auto list = recorder::protocol_whitelist(*gated)) {
    command.args({"-protocol_whitelist", std::string(*list)});
  }
  command.args({"-i", *gated, "-an", "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "5", "-f",
                "image2", "pipe:1"});
  recorder::apply_ffmpeg_proxy(command, *proxy);
  os::CaptureOptions options;
  options.timeout = kFrameTimeout;
  options.max_stdout = kPictureLimit;
  options.max_stderr = 64 * 1024;
  options.linger_after_exit = 1s;
  auto run = os::run_capture(std::move(command), options);
  if (!run) return std::unexpected(run.error());
  if (run->timed_out) return base::fail(std::string(kThumbnailTimeoutText));
  // An ffmpeg that fails or gives too little is an ordinary result for a stream that has just
  // ended, so it is no picture, not an error.
  if (!run->status.success() || run->out_truncated || run->out.size() < kSmallestFrame) {
    return std::optional<std::string>();
  }
  return std::optional(data_url("image/jpeg", run->out));
}

Thumbnail live_thumbnail(const std::shared_ptr<core::CoreState>& core, const std::string& room_id) {
  model::Room room;
  model::Settings settings;
  {
    // Read before the wait for a permit, so an unknown room fails at once. The store's lock ends
    // with this block and is not held during the wait.
    auto db = core->store.lock();
    auto found = store::get_room(*db, room_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return base::fail("录制任务不存在");
    room = std::move(**found);
  }
  auto permit = thumbnail_permit(*core);
  if (!permit) return base::fail("缩略图服务已关闭");
  {
    // The proxy of the downloads comes from the settings, so they are read
    // before the first download.
    auto db = core->store.lock();
    auto loaded = store::load_settings(*db);
    if (!loaded) return std::unexpected(loaded.error());
    settings = std::move(*loaded);
  }
  auto client = thumbnail_http_client(settings);
  if (!client) return std::unexpected(client.error());

  // A room that records shows what it records: a second reader of its
  // source could cost the recording a source that allows one.
  if (auto file = recording_file(*core, room_id)) {
    auto frame = recording_frame(settings, *file);
    // An error or a frame goes back as it is. Only a file without a usable frame falls back to the
    // stored pictures, and this branch returns either way, so the room's source is never opened.
    if (!frame || *frame) return frame;
    return first_picture(*client, room.avatar_url, room.cover_url);
  }

  if (auto picture = first_picture(*client, room.avatar_url, room.cover_url)) return picture;

  // A direct stream address is left out because it answers with video, not with a page to search.
  if (is_web_address(room.source) && !resolve::is_direct_stream_url(room.source)) {
    if (auto page = read_room_page(*client, room.source)) {
      // Page bytes may be in any encoding, so they are made valid UTF-8 before the patterns run
      // over them.
      if (auto address = page_picture_address(base::text::lossy_utf8(*page))) {
        // Stored before the download, so the address is kept for later calls even when this fetch
        // fails.
        if (auto st = store_pictures(*core, room_id, "", *address); !st) {
          return std::unexpected(st.error());
        }
        if (auto picture = fetch_cover_image(*client, *address)) return picture;
      }
    }
  }

  // A failed check is not returned as an error: the code goes on to the room's own source, which
  // may still give a frame.
  auto resolved = resolve_room_stream(*core, room, settings);
  if (resolved) {
    if (auto st = store_pictures(*core, room_id, resolved->avatar_url, resolved->cover_url); !st) {
      return std::unexpected(st.error());
    }
    if (auto picture = first_picture(*client, resolved->avatar_url, resolved->cover_url)) {
      return picture;
    }
    // Tried before stream_url, since opening that would make a second connection to the source. A
    // frame that cannot be read here ends the call without trying the other address.
    if (resolved->live && !resolved->handed_stream_url.empty()) {
      // The check kept its connection: the frame is read from it, at a
      // loopback address that never goes through the proxy.
      model::Settings direct = settings;
      direct.proxy.clear();
      return grab_stream_frame(*core, direct, resolved->handed_stream_url);
    }
    if (resolved->live && !resolved->stream_url.empty()) {
      return grab_stream_frame(*core, settings, resolved->stream_url, resolved->platform);
    }
  }
  if (core::is_watch_source(room)) return std::optional<std::string>();
  // Without a resolved live stream, ffmpeg can only be given the room's own source. For other
  // platforms that is a page or an id rather than a stream, so there is no picture.
  if (room.platform != "wechat" && !resolve::is_direct_stream_url(room.source)) {
    return std::optional<std::string>();
  }
  return grab_stream_frame(*core, settings, room.source);
}

}  // namespace plumacast::control
