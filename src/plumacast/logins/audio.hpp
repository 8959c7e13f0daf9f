#pragma once
// The live-audio listener: a small window of its own shows a recording
// room's live page and makes the page's main video audible, one room at a
// time. The recording itself is never touched.

#include <filesystem>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::logins {

inline constexpr std::string_view kListenerLabelPrefix = "room-audio-";
inline constexpr std::string_view kListenerFolder = "audio-listener-profile";
inline constexpr std::string_view kNotRecordingText = "请先开始录制，再打开直播声音";
inline constexpr std::string_view kRoomMissingText = "主播不存在";
inline constexpr std::string_view kBadAddressText = "直播间地址无法用于声音监听";
inline constexpr std::string_view kUnsupportedSourceText = "这个直播来源暂不支持声音监听";
inline constexpr std::string_view kNoHostText = "直播间地址缺少有效域名";
inline constexpr std::string_view kBadProxyText = "代理地址无效，无法打开直播声音";
inline constexpr std::string_view kNoLocalFolderText = "无法确定本地应用数据目录";

// The program's local (not roaming) data folder: $XDG_CACHE_HOME, else
// ~/.cache, then the program's own folder.
base::Result<std::filesystem::path> local_app_data_dir();
// Where every listener window keeps its web data; creates nothing.
base::Result<std::filesystem::path> listener_profile_dir();

// The document-start script: the largest on-screen video (or, without any
// video, the largest audio or video element) plays unmuted at volume 1,
// every other media element is muted; chosen again on every change of the
// element tree, on DOMContentLoaded and every 500 ms.
std::string listener_script();

// Opens the room's live page audible, closing another room's listener
// first; the same room twice changes nothing.
base::Status start_audio_listener(core::CoreState& core, const std::string& room_id);
// Closes the room's listener; a room that is not audible is no error.
base::Status stop_audio_listener(core::CoreState& core, const std::string& room_id);

}  // namespace plumacast::logins
