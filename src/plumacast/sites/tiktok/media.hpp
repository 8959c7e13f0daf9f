#pragma once
// ffmpeg command lines of TikTok: the recording options laid over the
// general builder, the video-packet probe of a stream address and the
// video check of a finished file, and the two judges of a probe run.
// A proxy never appears among the arguments (they are readable by every
// user of the machine); it travels in the child's environment.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/finish/tiktok_media.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/sites/tiktok/page.hpp"

namespace plumacast::sites::tiktok {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131 Safari/537.36";

// False exactly when the room's record format (else the setting's) is mp3.
bool is_video_mode(const model::Room& room, const model::Settings& settings);

// The proxy a TikTok recording of this address uses: the line the address
// was verified on in the last 30 minutes, else the TikTok route of the
// proxy setting (empty for a direct line). `clock` is the one the checks
// stored the verification on.
std::string recording_proxy(std::string_view stream_url, const model::Settings& settings,
                            os::Clock& clock = os::real_clock());

// The complete ffmpeg arguments of one TikTok recording part.
std::vector<std::string> ffmpeg_args(std::string_view stream_url,
                                     const std::filesystem::path& output,
                                     const model::Settings& settings,
                                     os::Clock& clock = os::real_clock());

}  // namespace plumacast::sites::tiktok

namespace plumacast::sites::tiktok {

// 33 arguments: copy one frame of the first real video stream to nowhere.
std::vector<std::string> probe_args(std::string_view address);

// The local-file form of the probe and its progress reader are the
// finishing module's (finish/tiktok_media.hpp): one rule for both.
tiktok::TikTokFailure classify_probe_failure(std::string_view stderr_text);

inline constexpr std::string_view kProxyNotHttpText =
    "TK 视频核验只能使用 http:// 代理，请在“设置 → HTTP 代理”中修改";

}  // namespace plumacast::sites::tiktok
