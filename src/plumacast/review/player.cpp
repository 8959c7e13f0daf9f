/*
 * Ties the player to one finished recording and hands out the loopback address it plays from.
 * select_review_media opens the session, which drops the earlier binding, gets the listener's
 * port, then has bind_media check the job and its file and store a binding with a fresh token.
 * Session and binding live in ReviewState, and both writers lock session_mutex before
 * binding_mutex. The media server checks requests against the binding through binding_matches.
 */
#include "plumacast/review/player.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "plumacast/base/ids.hpp"
#include "plumacast/review/media_server.hpp"
#include "plumacast/review/queue.hpp"
#include "plumacast/store/review_store.hpp"

namespace plumacast::review {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The length picks the form first, so 32 characters with one non-hex digit are refused without
// trying the others. Nothing is normalised: binding_matches compares bytes, so another spelling of
// the same UUID does not match.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return base::ids::is_hyphenated_uuid(text.substr(1, 36));
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.starts_with(kUrn)) return base::ids::is_hyphenated_uuid(text.substr(kUrn.size()));
  return base::ids::is_hyphenated_uuid(text);
}

base::Result<std::string> new_media_token() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success; after any other result the array must not become a token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return base::fail("播放服务无法启动");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    // High half first: 0xA7 gives "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

base::Status open_player_session(core::ReviewState& state, std::string_view session) {
  if (!is_uuid_text(session)) return base::fail("播放器会话无效");
  // Held until the old binding is gone, so bind_media cannot store one between the two changes.
  std::lock_guard session_lock(state.session_mutex);
  state.player_session = std::string(session);
  std::lock_guard binding_lock(state.binding_mutex);
  state.binding.reset();
  return {};
}

base::Result<std::string> bind_media(core::CoreState& core, std::string_view job_id,
                                     std::string_view session) {
  if (!is_uuid_text(session)) return base::fail("播放器会话无效");
  std::string file_path;
  {
    auto db = core.store.lock();
    auto found = store::get_job(*db, job_id);
    // An error is a failed read; a successful read without a value means there is no such job.
    if (!found) return base::fail(std::move(found.error()));
    if (!*found) return base::fail("逐字稿不存在");
    if ((*found)->status != "completed") return base::fail("请先完成逐字稿");
    file_path = (*found)->file_path;
  }
  auto fp = file_fingerprint(file_path);
  if (!fp) return base::fail(std::move(fp.error()));
  // Links on the way are resolved once, here; the scheme then follows none.
  std::error_code ec;
  std::filesystem::path file = std::filesystem::canonical(file_path, ec);
  if (ec) return base::fail("录制文件不存在或不可读");
  // Which file is bound comes from the same look as its measure, so a file
  // swapped in between is not bound under the old one's size and time.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::fail("录制文件不存在或不可读");
  if (!(fingerprint_of(st) == *fp)) return base::fail("录制文件不存在或不可读");
  auto token = new_media_token();
  if (!token) return token;

  core::ReviewState& state = core.review;
  std::lock_guard session_lock(state.session_mutex);
  // Checked under the lock open_player_session takes, and held until the binding is stored: a slow
  // bind for an earlier session fails here instead of replacing a newer one.
  if (state.player_session != session) return base::fail("播放器选择已变化，请重新选择逐字稿");
  std::lock_guard binding_lock(state.binding_mutex);
  state.binding = core::PlayerBinding{std::string(job_id),
                                      std::string(session),
                                      *token,
                                      std::move(file),
                                      *fp,
                                      static_cast<std::uint64_t>(st.st_dev),
                                      static_cast<std::uint64_t>(st.st_ino)};
  return token;
}

bool binding_matches(std::string_view job_id, std::string_view session, std::string_view token,
                     const core::PlayerBinding& binding) {
  if (job_id != binding.job_id || session != binding.session) return false;
  // CRYPTO_memcmp takes one length for both sides, so the sizes must agree first. Zero bytes would
  // compare equal, hence an empty bound token matches nothing.
  if (token.size() != binding.token.size() || binding.token.empty()) return false;
  return CRYPTO_memcmp(token.data(), binding.token.data(), token.size()) == 0;
}

base::Result<std::string> select_review_media(const std::shared_ptr<core::CoreState>& core,
                                              std::string_view job_id, std::string_view session) {
  // Once this succeeds, the previous address is refused even if a later step fails.
  if (auto st = open_player_session(core->review, session); !st) return base::fail(st.error());
  auto port = ensure_media_listener(core);
  if (!port) return base::fail(std::move(port.error()));
  // The command already runs on a task thread of its own, so the database
  // and file reads of the binding block nothing else.
  auto token = bind_media(*core, job_id, session);
  if (!token) return token;
  // serve_media expects this order, session before token; swapped, it would leave both empty and
  // answer 403.
  return fmt::format("http://127.0.0.1:{}{}{}?session={}&token={}", *port, kMediaPathPrefix, job_id,
                     session, *token);
}

}  // namespace plumacast::review
