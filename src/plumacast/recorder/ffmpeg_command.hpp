#pragma once
// The ffmpeg command line of one recorded part: arguments, the proxy it
// reaches the stream through, which stream addresses it may open, and the
// MP4 muxer's abilities.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast::recorder {

inline constexpr std::string_view kRecordUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131 Safari/537.36";

// How long a source may send nothing before its part ends.
inline constexpr std::chrono::seconds kSilentSourceLimit{15};

// ffmpeg's "-rw_timeout" value (microseconds) that ends the input of a
// silent source after `limit`.
std::string read_timeout_argument(std::chrono::seconds limit = kSilentSourceLimit);

// The arguments after the program name. Single-file output goes to `output`;
// segmented output reads `output` as a numbering pattern. The proxy is not
// among them: arguments are readable by every user of the machine, so it
// travels in the environment (ffmpeg_proxy_env).
std::vector<std::string> ffmpeg_args(std::string_view stream_url,
                                     const std::filesystem::path& output,
                                     const model::Settings& settings, std::string_view referer);

// The address a recording may open, its scheme in lower case (ffmpeg knows
// "http" but not "HTTP"). Only http, https, rtmp, rtmps and rtsp are
// recorded: anything else (file:, concat:, a bare path) is refused, so a
// resolved address can never make ffmpeg read local files.
base::Result<std::string> gate_stream_url(std::string_view stream_url);

// The proxy of a recording. ffmpeg honours only a lower-case "http://" proxy
// (for http and https input alike) and silently connects directly for any
// other form, so such a proxy is reported as ignored rather than pretended.
struct FfmpegProxy {
  std::optional<std::string> address;  // set into the child's environment
  bool ignored = false;                // a proxy is set but ffmpeg cannot use it
};
FfmpegProxy ffmpeg_proxy(std::string_view proxy_setting);
void apply_ffmpeg_proxy(os::Command& command, const FfmpegProxy& proxy);

// The proxy of ffmpeg's input for a `platform` stream. A pasted address
// ("direct") is the user's own choice and goes as the setting says. Every
// other address came from a platform or the helper, so ffmpeg reaches it
// through the connection guard of resolve/stream_guard.hpp, and through the
// user's http:// proxy behind the guard when one is set. Fails when the
// guard cannot be started: such a stream is not opened unchecked.
base::Result<FfmpegProxy> stream_ffmpeg_proxy(std::string_view platform,
                                              std::string_view proxy_setting);

// ffmpeg's "-protocol_whitelist" for an input address: what the scheme
// needs and no more (never file: or another scheme a playlist names).
std::optional<std::string_view> protocol_whitelist(std::string_view url);

inline constexpr std::string_view kProxyIgnoredEvent = "ffmpeg_proxy_ignored";
inline constexpr std::string_view kProxyIgnoredMessage =
    "FFmpeg 只能使用 http:// 代理，本次录制未经代理直接连接";

}  // namespace plumacast::recorder

namespace plumacast::recorder {

// Takes "+hybrid_fragmented", then "+faststart", out of every argument that
// holds "+hybrid_fragmented", for an ffmpeg whose MP4 muxer lacks that mode.
void strip_hybrid_fragmented(std::vector<std::string>& args);
inline void use_faststart_movflags(std::vector<std::string>& args) {
  strip_hybrid_fragmented(args);
}

// The user's sentence for the log text of a failed MP3 recording.
std::string classify_mp3_ffmpeg_error(std::string_view log_text);

// Whether the MP4 muxer of `ffmpeg` knows "hybrid_fragmented", asked once
// per ffmpeg path (at most 5 s) and kept in the core, and in the data folder
// for later starts while the file stays the same. Errors: "MP4 组件检查失败",
// "MP4 组件检查超时".
base::Result<bool> mp4_muxer_supports_hybrid_fragmented(core::CoreState& core,
                                                        const std::filesystem::path& ffmpeg);

}  // namespace plumacast::recorder
