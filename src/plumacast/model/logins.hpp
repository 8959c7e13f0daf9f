#pragma once
// Records that live outside the shared tables or cross the program's border:
// the consent and login records sealed by the official login windows, the
// records exchanged with wechat-watch, the transcript compute options and
// the resolver-update manifest. The transcript compute options `Options`
// (with their writer and value reader) are in review_options.hpp.
//
// Every record here is read strictly (repeated keys, missing required keys,
// wrong kinds and widths fail, naming the key); the consent records that a
// foreign writer must not extend also refuse keys they do not know.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/json.hpp"
#include "plumacast/model/review_options.hpp"

namespace plumacast::model {

// A user's approval of the Taobao official window (kept inside `Stored`).
// Unknown keys are refused.
struct Approval {
  std::uint8_t version = 1;
  bool consent = false;
  std::int64_t saved_at = 0;  // Unix seconds
  std::string proxy_digest;   // SHA-256 (lower-case hex) of the trimmed proxy setting
  std::string source;         // the room link the approval is for

  friend bool operator==(const Approval&, const Approval&) = default;
};

// The BIGO form: the signed-in account instead of a room link. Unknown keys
// are refused.
struct BigoApproval {
  std::uint8_t version = 1;
  bool consent = false;
  std::int64_t saved_at = 0;
  std::string proxy_digest;
  std::string account_id;

  friend bool operator==(const BigoApproval&, const BigoApproval&) = default;
};

// The Kuaishou verification form. Unknown keys are skipped.
struct KuaishouApproval {
  std::uint8_t version = 1;
  bool consent = false;
  std::int64_t saved_at = 0;
  std::string proxy_digest;
  std::string source;

  friend bool operator==(const KuaishouApproval&, const KuaishouApproval&) = default;
};

// The Taobao consent record. Unknown keys are refused.
struct Stored {
  std::uint8_t version = 1;
  std::optional<Approval> approval;  // absent or null: no approval held

  friend bool operator==(const Stored&, const Stored&) = default;
};

// One session cookie of the TikTok login window.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  double expires = 0.0;  // Unix seconds as the window reported them
  bool secure = false;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// The TikTok login record.
struct Payload {
  std::uint8_t version = 1;
  bool consent = false;
  std::int64_t saved_at = 0;
  std::string proxy_digest;
  std::vector<Cookie> cookies;

  friend bool operator==(const Payload&, const Payload&) = default;
};

// The WeChat home-page window bound to a watch target, as wechat-watch
// reports it; handed back unchanged.
struct Binding {
  std::int64_t hwnd = 0;
  std::uint32_t pid = 0;
  std::int64_t started = 0;
  std::string name;

  friend bool operator==(const Binding&, const Binding&) = default;
};

// The live window wechat-watch opened from the bound home page; handed back
// unchanged.
struct Ticket {
  std::int64_t live_hwnd = 0;
  std::uint32_t live_pid = 0;
  std::int64_t live_started = 0;
  bool created_window = false;

  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// One reply of wechat-watch; every key may be absent.
struct UiReply {
  bool ok = false;
  std::string state;
  std::string code;
  std::string message;
  std::optional<Binding> binding;
  std::optional<Ticket> ticket;

  friend bool operator==(const UiReply&, const UiReply&) = default;
};

// The resolver-update manifest.
struct ParserManifest {
  std::string version;
  std::string url;
  std::string sha256;

  friend bool operator==(const ParserManifest&, const ParserManifest&) = default;
};

// ---- writing: compact, keys in declared order -------------------------------

void write(base::json::Writer& w, const Approval& a);
void write(base::json::Writer& w, const BigoApproval& a);
void write(base::json::Writer& w, const KuaishouApproval& a);
void write(base::json::Writer& w, const Stored& s);
void write(base::json::Writer& w, const Cookie& c);
void write(base::json::Writer& w, const Payload& p);
void write(base::json::Writer& w, const Binding& b);
void write(base::json::Writer& w, const Ticket& t);
void write(base::json::Writer& w, const UiReply& r);
void write(base::json::Writer& w, const ParserManifest& m);

// Appends the Taobao approval to `out`.
void approval_to_json(const Approval& a, std::string& out);
// Appends the options to `out`.
void review_options_to_json(const Options& o, std::string& out);

// Values for a wechat-watch request, whose objects carry their keys in byte
// order of the names.
base::json::Value binding_to_json(const Binding& b);
base::json::Value ticket_to_json(const Ticket& t);

// ---- reading -----------------------------------------------------------------

// Parsed values (a value parsed with base::json::Repeats::keep still refuses
// repeated keys).
base::Status read_into(Approval& out, const base::json::Value& v);
base::Status read_into(BigoApproval& out, const base::json::Value& v);
base::Status read_into(KuaishouApproval& out, const base::json::Value& v);
base::Status read_into(Stored& out, const base::json::Value& v);
base::Status read_into(Cookie& out, const base::json::Value& v);
base::Status read_into(Payload& out, const base::json::Value& v);
base::Status read_into(Binding& out, const base::json::Value& v);
base::Status read_into(Ticket& out, const base::json::Value& v);
base::Status read_into(UiReply& out, const base::json::Value& v);
base::Status read_into(ParserManifest& out, const base::json::Value& v);

// JSON text or bytes: white space only may follow the value.
base::Result<Approval> read_approval(std::string_view text);
base::Result<BigoApproval> read_bigo_approval(std::string_view text);
base::Result<KuaishouApproval> read_kuaishou_approval(std::string_view text);
base::Result<Stored> read_stored(std::string_view text);
base::Result<Cookie> read_cookie(std::string_view text);
base::Result<Payload> read_payload(std::string_view text);
base::Result<Binding> read_binding(std::string_view text);
base::Result<Ticket> read_ticket(std::string_view text);
base::Result<UiReply> read_ui_reply(std::string_view text);
base::Result<Options> read_review_options(std::string_view text);
base::Result<ParserManifest> read_parser_manifest(std::string_view bytes);

}  // namespace plumacast::model
