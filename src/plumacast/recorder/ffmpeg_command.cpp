#include "plumacast/recorder/ffmpeg_command.hpp"

#include <chrono>
#include <cstring>

#include "plumacast/base/text.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/recorder/muxer_probe_cache.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/stream_guard.hpp"

namespace plumacast::recorder {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

// https through a proxy needs httpproxy, HLS needs crypto for encrypted
// playlists.
std::optional<std::string_view> protocol_whitelist(std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) {
    return "http,https,tcp,tls,crypto,httpproxy";
  }
  if (url.starts_with("rtmps://")) return "rtmps,tls,tcp";
  if (url.starts_with("rtmp://")) return "rtmp,tcp";
  if (url.starts_with("rtsp://")) return "tcp,udp,rtp";
  return std::nullopt;
}

std::string read_timeout_argument(std::chrono::seconds limit) {
  // A read that times out leaves the demuxer at "end of file", and its end
  // test fills the buffer once more before it believes it: a silent source
  // costs two of these waits. Half of the allowance each keeps the whole
  // wait at the time-out the recording is meant to have.
  return std::to_string(std::chrono::microseconds(limit).count() / 2);
}

std::vector<std::string> ffmpeg_args(std::string_view stream_url,
                                     const std::filesystem::path& output,
                                     const model::Settings& settings, std::string_view referer) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel",
                                "warning",      "-n",
                                "-rw_timeout",  read_timeout_argument(),
                                "-fflags",      "+genpts+discardcorrupt"};
  const bool mp3 = settings.record_format == "mp3";
  const bool mp4 = settings.record_format == "mp4";
  if (stream_url.size() >= 7) {
    if (stream_url.starts_with("http://") || stream_url.starts_with("https://")) {
      a.insert(a.end(), {"-reconnect", "0", "-reconnect_streamed", "0", "-user_agent",
                         std::string(kRecordUserAgent)});
      if (!referer.empty()) a.insert(a.end(), {"-referer", std::string(referer)});
    } else if (stream_url.starts_with("rtsp://")) {
      a.insert(a.end(), {"-rtsp_transport", "tcp"});
    }
  }
  if (const auto list = protocol_whitelist(stream_url)) {
    a.insert(a.end(), {"-protocol_whitelist", std::string(*list)});
  }
  a.insert(a.end(), {"-i", std::string(stream_url)});
  if (!mp3) {
    a.insert(a.end(), {"-map", "0:v?", "-map", "0:a?", "-c", "copy"});
  } else {
    a.insert(a.end(), {"-map", "0:a:0", "-vn", "-map_metadata", "-1", "-c:a", "libmp3lame", "-b:a",
                       "128k", "-ar", "44100", "-ac", "2"});
    if (settings.segment_enabled) a.insert(a.end(), {"-reservoir", "0"});
  }
  a.insert(a.end(), {"-avoid_negative_ts", "make_zero", "-progress", "pipe:1", "-nostats"});
  if (mp4) a.insert(a.end(), {"-flush_packets", "1"});
  if (!settings.segment_enabled) {
    if (mp4) {
      a.insert(a.end(),
               {"-movflags", "+hybrid_fragmented+frag_keyframe", "-frag_duration", "2000000"});
    } else if (mp3) {
      a.insert(a.end(), {"-f", "mp3", "-write_xing", "1"});
    }
    a.push_back(base::text::lossy_utf8(output.string()));
    return a;
  }
  const auto list = segment_list_path(output);
  a.insert(a.end(), {"-f", "segment", "-segment_time", std::to_string(settings.segment_seconds),
                     "-reset_timestamps", "1", "-segment_list",
                     base::text::lossy_utf8(list ? list->string() : std::string()),
                     "-segment_list_type", "csv", "-segment_list_flags", "+live"});
  if (numbering_pattern(output) == "%03d") a.insert(a.end(), {"-segment_start_number", "1"});
  if (mp3) {
    a.insert(a.end(),
             {"-segment_format", "mp3", "-segment_format_options", "write_xing=0:id3v2_version=0"});
  } else if (mp4) {
    // -flush_packets reaches only the segment muxer; each segment's own muxer
    // would otherwise hold 256 KiB, seconds of a live stream, until a kill.
    a.insert(a.end(),
             {"-segment_format", "mp4", "-segment_format_options",
              "movflags=+hybrid_fragmented+frag_keyframe:frag_duration=2000000:flush_packets=1"});
  }
  // The segment muxer reads the whole path as a template.
  a.push_back(base::text::lossy_utf8(segment_template_argument(output)));
  return a;
}

base::Result<std::string> gate_stream_url(std::string_view stream_url) {
  const auto colon = stream_url.find("://");
  if (colon != std::string_view::npos) {
    const std::string scheme = ascii_lower(stream_url.substr(0, colon));
    if (scheme == "http" || scheme == "https" || scheme == "rtmp" || scheme == "rtmps" ||
        scheme == "rtsp") {
      return scheme + std::string(stream_url.substr(colon));
    }
  }
  return base::fail("直播源地址协议不受支持：仅支持 http、https、rtmp、rtmps 和 rtsp");
}

FfmpegProxy ffmpeg_proxy(std::string_view proxy_setting) {
  FfmpegProxy out;
  if (base::text::trim(proxy_setting).empty()) return out;
  auto address = resolve::net::client_proxy_address(proxy_setting);
  if (address && address->starts_with("http://")) {
    out.address = std::move(*address);
  } else {
    out.ignored = true;
  }
  return out;
}

base::Result<FfmpegProxy> stream_ffmpeg_proxy(std::string_view platform,
                                              std::string_view proxy_setting) {
  FfmpegProxy out = ffmpeg_proxy(proxy_setting);
  if (platform == "direct") return out;
  // A proxy ffmpeg could not use is not used behind the guard either: the
  // recording connects as it did, now checked, and says so as before.
  auto guard = resolve::net::guarded_proxy_address(out.address.value_or(std::string()));
  if (!guard) return std::unexpected(guard.error());
  out.address = std::move(*guard);
  return out;
}

void apply_ffmpeg_proxy(os::Command& command, const FfmpegProxy& proxy) {
  if (proxy.address) os::apply_child_proxy_env(command, *proxy.address);
}

}  // namespace plumacast::recorder

namespace plumacast::recorder {

void strip_hybrid_fragmented(std::vector<std::string>& args) {
  const auto erase_all = [](std::string& s, std::string_view what) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) {
      s.erase(at, what.size());
    }
  };
  for (std::string& arg : args) {
    if (arg.find("+hybrid_fragmented") == std::string::npos) continue;
    erase_all(arg, "+hybrid_fragmented");
    erase_all(arg, "+faststart");
  }
}

std::string classify_mp3_ffmpeg_error(std::string_view log_text) {
  if (log_text.find("0:a:0") != std::string_view::npos &&
      log_text.find("matches no streams") != std::string_view::npos) {
    return "当前直播源没有可录制的音轨，无法生成 MP3；请确认直播声音或使用其他格式";
  }
  if (log_text.find("Unknown encoder 'libmp3lame'") != std::string_view::npos) {
    return "当前录制组件缺少 MP3 编码器，请安装完整版或检查自定义 FFmpeg 路径";
  }
  return std::string(log_text);
}

base::Result<bool> mp4_muxer_supports_hybrid_fragmented(core::CoreState& core,
                                                        const std::filesystem::path& ffmpeg) {
  const std::string key = ffmpeg.string();
  // Held for the whole probe: launches with the same ffmpeg wait for one
  // probe instead of each running their own.
  std::lock_guard lock(core.mp4_muxer_support.mutex);
  if (auto it = core.mp4_muxer_support.value.find(key); it != core.mp4_muxer_support.value.end()) {
    return it->second;
  }
  // The answer of an earlier start, with any data folder, while the ffmpeg
  // file is the same one: the probe costs a fifth of a CPU-second.
  std::filesystem::path kept_in;
  if (core.app) {
    if (auto dir = core.app->program_cache_dir(); !dir.empty())
      kept_in = dir / "ffmpeg-mp4-muxer.json";
  }
  if (!kept_in.empty()) {
    if (auto kept = kept_muxer_answer(kept_in, ffmpeg)) {
      core.mp4_muxer_support.value[key] = *kept;
      return *kept;
    }
  }
  os::Command command(key);
  command.args({"-hide_banner", "-h", "muxer=mp4"});
  int start_error = 0;
  os::CaptureOptions options;
  options.timeout = std::chrono::seconds(5);
  options.max_stdout = 1u << 20;
  options.max_stderr = 1u << 20;
  options.start_error = &start_error;
  auto captured = os::run_capture(std::move(command), options);
  if (!captured) {
    if (start_error != 0) return base::fail(std::strerror(start_error));
    return base::fail(captured.error().message);
  }
  // A failed probe is not kept: the next MP4 launch asks again.
  if (captured->timed_out) return base::fail("MP4 组件检查超时");
  if (!captured->status.success()) return base::fail("MP4 组件检查失败");
  const bool supported =
      base::text::lossy_utf8(captured->out).find("hybrid_fragmented") != std::string::npos ||
      base::text::lossy_utf8(captured->err).find("hybrid_fragmented") != std::string::npos;
  core.mp4_muxer_support.value[key] = supported;
  if (!kept_in.empty()) keep_muxer_answer(kept_in, ffmpeg, supported);
  return supported;
}

}  // namespace plumacast::recorder
