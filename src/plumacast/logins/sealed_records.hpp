#pragma once
// The sealed login records of this machine: one small JSON document per
// platform (BIGO login, TikTok login, Taobao consent, Kuaishou verification),
// sealed with the user's key (os/sealing_key.hpp) and written to its own
// file in the application data folder.
//
// Sealed form: format byte 1, a random 96-bit nonce, the AES-256-GCM
// ciphertext and its 16-byte tag. The kind's fixed entropy text is the
// additional authenticated data, so a record of one kind never opens as
// another; it is never key material.
//
// Each platform module wraps these with its own record type and rules; what
// is common is here: the size bounds, the texts of each kind, the save
// protocol (fresh temporary file, read-back, rename) and the loading steps.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/logins.hpp"
#include "plumacast/os/sealing_key.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::logins {

// One record kind: its file, bounds and texts.
struct Kind {
  std::string_view file_name;         // in the application data folder
  std::size_t max_size;               // bound of the file and of every sealing input and output
  std::string_view entropy;           // additional authenticated data
  std::string_view temp_prefix;       // temporary name = prefix + UUID + ".tmp"
  bool follow_links;                  // the loading metadata follows a link
  std::string_view size_text;         // sealing input outside the bounds
  std::string_view unavailable_text;  // no key, wrong key, failed tag
  std::string_view output_size_text;  // sealing output outside the bounds
  std::string_view folder_text;       // the record path has no folder
  std::string_view read_back_text;    // the temporary file does not read back
  std::string_view save_text;         // the rename failed
  // Every failure after the JSON is sealed is shown as save_text (Taobao).
  bool one_save_text;
};

extern const Kind kBigo;
extern const Kind kTikTok;
extern const Kind kTaobao;
extern const Kind kKuaishou;
// The lasting cookies of a web profile folder, one file in each folder.
extern const Kind kCookies;

// Seals (protect) or unseals `bytes` with the user's key.
base::Result<std::string> seal(const Kind& kind, std::string_view bytes, bool protect);
// The same with a given key.
base::Result<std::string> seal_with(const Kind& kind, const os::SealingKey& key,
                                    std::string_view bytes, bool protect);

// Seals `json` and writes it to `file` without ever opening `file` for
// writing: a fresh temporary file in the same folder is written, flushed,
// read back and compared, then renamed over `file` (mode 0600). Any failure
// leaves the old file as it was and removes the temporary file.
base::Status save(const Kind& kind, const std::filesystem::path& file, std::string_view json);

// The unsealed bytes of `file`; none when the file does not exist.
// Directories, links (for a kind that does not follow them), files outside
// the bounds and records that do not unseal are failures; the file is never
// removed for them.
base::Result<std::optional<std::string>> load(const Kind& kind, const std::filesystem::path& file);

// The records of each kind, written compact and read with the strict
// readers of model/logins.hpp. A record that does not read is a failure
// like one that does not unseal. The platform modules add their own rules.
base::Status save_bigo(const std::filesystem::path& file, const model::BigoApproval& record);
base::Status save_tiktok(const std::filesystem::path& file, const model::Payload& record);
// Writes `Stored` with version 1 and the approval, or null.
base::Status save_taobao(const std::filesystem::path& file,
                         const std::optional<model::Approval>& approval);
base::Status save_kuaishou(const std::filesystem::path& file,
                           const model::KuaishouApproval& record);

base::Result<std::optional<model::BigoApproval>> load_bigo(const std::filesystem::path& file);
base::Result<std::optional<model::Payload>> load_tiktok(const std::filesystem::path& file);
base::Result<std::optional<model::Stored>> load_taobao(const std::filesystem::path& file);
base::Result<std::optional<model::KuaishouApproval>> load_kuaishou(
    const std::filesystem::path& file);

// Whether the last sealing found no key (a Secret Service that does not
// answer, an unusable key file): what is logged in then lasts only until
// the program ends. A later sealing that finds the key clears it.
bool sealing_unavailable();

// The words the login rows add while sealing is unavailable.
inline constexpr std::string_view kUnsealedSessionText =
    "本机加密存储不可用（系统密钥服务未响应或密钥不可用），此次登录只保留到本程序退出，"
    "下次启动需重新登录";

// `message` of a login row, with kUnsealedSessionText after it while
// sealing is unavailable and the row tells of a login under way or in use
// ("pending", "checking", "ready").
std::string with_unsealed_note(std::string_view status, std::string_view message);

// The sealed cookie file of a web profile folder, as the desktop layer
// stores and loads it (the bytes are its own).
base::Result<std::optional<std::string>> load_cookie_jar(const std::filesystem::path& file);
base::Status save_cookie_jar(const std::filesystem::path& file, std::string_view bytes);

// The record file of a kind in the application data folder; the sealing
// key file (when no Secret Service answers) lies in the same folder.
base::Result<std::filesystem::path> record_path(const resolve::ResolveHost& app, const Kind& kind);

// saved_at as RFC 3339 UTC text with whole seconds; "" when the wall
// clock cannot hold it as a time (about 1678 to 2261).
std::string saved_at_text(std::int64_t saved_at);

// a + b held at the limits of the type.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// Lower-case hexadecimal SHA-256 of the proxy text without Unicode white
// space at either end.
std::string proxy_digest(std::string_view proxy);

}  // namespace plumacast::logins
