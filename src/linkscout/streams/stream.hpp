#pragma once
// Stream data and the stream step that every platform module shares.
//
// Stream data, as the modules' fetches build it:
//   "is_live"          the platform's own word (absent when it gave none)
//   "anchor_name", "title", "live_url", "live_session_id", "account_id"
//   "variants"         best first: {"quality": label, "flv": [...], "hls": [...]}
//   the streamer record under its reply's key ("gameLiveInfo", "owner", ...)
//   "flv_url", "m3u8_url"  addresses found beside the variants (the Rednote
//                      merge); they come first
//
// The stream record, in this key order: "platform", "anchor_name",
// "is_live", "title", "quality", "flv_url", "m3u8_url", "record_url" (FLV if
// any, else HLS), "backup_urls" (the chosen quality's other lines),
// "live_url", then "live_session_id" and "account_id" when given.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

struct Variant {
  std::string quality;
  std::vector<std::string> flv;
  std::vector<std::string> hls;
};

// OD, UHD, HD, SD, LD (trimmed, any ASCII case) are 0 to 4; any other word 0.
std::size_t quality_index(std::string_view word);

// A stream line as a reply writes it: http, https, rtmp or rtmps ("//"
// gets "https:"), serialised; nothing otherwise. The modules gather their
// lines with it; the stream step then takes only what `stream_address`
// accepts.
std::optional<std::string> stream_line(std::string_view text);

// A stream line whose host is neither this machine nor a private network:
// a reply must not point a recording at the user's own machines.
std::optional<std::string> stream_address(std::string_view text);

Value variants_value(const std::vector<Variant>& variants);

// One FLV variant per entry of a representation list
// [{"name": label, "url": address, "bitrate": n}, …], highest bit rate
// first; entries without a stream address are left out.
std::vector<Variant> representation_variants(const Value& list);

// The record of `data` for `quality` on `platform`. Fails ("直播源解析失败：…")
// on data it cannot read, and with the local-stream refusal when every
// line of a live room named a local host; a live room without an address
// is live with none.
plumacast::base::Result<Value> stream_step(std::string_view platform, const Value& data,
                                           std::string_view quality);

// The common shape of a module: the fetches its platform does not offer
// fail, the stream step and the page request are shared.
class PlatformResolver : public Resolver {
 public:
  explicit PlatformResolver(std::string word) : word_(std::move(word)) {}
  plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) override;
  plumacast::base::Result<Value> web_fetch_raw(std::string_view address, Timeout timeout) override;
  plumacast::base::Result<Value> app_fetch(std::string_view address, Timeout timeout) override;
  plumacast::base::Result<Value> app_fetch_raw(std::string_view address, Timeout timeout) override;
  plumacast::base::Result<Value> stream_step(const Value& data, std::string_view quality) override;
  plumacast::base::Result<std::string> page_request(std::string_view address,
                                                    const Headers& headers,
                                                    Timeout timeout) override;

 protected:
  const std::string& word() const { return word_; }

 private:
  std::string word_;
};

}  // namespace linkscout::streams
