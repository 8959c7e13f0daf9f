/*
 * Converts the login approvals, session payloads, window bindings, helper replies and the parser
 * manifest to and from JSON. Writing lists the keys by hand, while reading goes through one static
 * shape per type that says which keys are required, optional or defaulted. The read_into overloads
 * take a parsed value and the read_ functions take text, both using the same shapes. A key renamed
 * on one side has to be renamed on the other, or written records no longer read back.
 */
#include "plumacast/model/logins.hpp"

namespace plumacast::model {

// ---- writing ------------------------------------------------------------------

namespace {

// Writes the four keys the approvals and the session payload have in common. It opens no object
// itself, so it must be called between begin_object and end_object; approval_head is its
// counterpart for reading.
template <class A>
void write_approval_head(base::json::Writer& w, const A& a) {
  w.member("version", a.version);
  w.member("consent", a.consent);
  w.member("saved_at", a.saved_at);
  w.member("proxy_digest", a.proxy_digest);
}

}  // namespace

void write(base::json::Writer& w, const Approval& a) {
  w.begin_object();
  write_approval_head(w, a);
  w.member("source", a.source);
  w.end_object();
}

void write(base::json::Writer& w, const BigoApproval& a) {
  w.begin_object();
  write_approval_head(w, a);
  w.member("account_id", a.account_id);
  w.end_object();
}

// Gives the same keys as Approval. The two types differ in reading, where this one tolerates
// unknown keys.
void write(base::json::Writer& w, const KuaishouApproval& a) {
  w.begin_object();
  write_approval_head(w, a);
  w.member("source", a.source);
  w.end_object();
}

void write(base::json::Writer& w, const Stored& s) {
  w.begin_object();
  w.member("version", s.version);
  w.member("approval", s.approval);
  w.end_object();
}

void write(base::json::Writer& w, const Cookie& c) {
  w.begin_object();
  w.member("name", c.name);
  w.member("value", c.value);
  w.member("domain", c.domain);
  w.member("path", c.path);
  w.member("expires", c.expires);
  w.member("secure", c.secure);
  w.end_object();
}

// The payload starts with the approval head, so the saved cookies stay tied to the consent, the
// time and the proxy digest they were taken under.
void write(base::json::Writer& w, const Payload& p) {
  w.begin_object();
  write_approval_head(w, p);
  w.member("cookies", p.cookies);
  w.end_object();
}

void write(base::json::Writer& w, const Binding& b) {
  w.begin_object();
  w.member("hwnd", b.hwnd);
  w.member("pid", b.pid);
  w.member("started", b.started);
  w.member("name", b.name);
  w.end_object();
}

void write(base::json::Writer& w, const Ticket& t) {
  w.begin_object();
  w.member("live_hwnd", t.live_hwnd);
  w.member("live_pid", t.live_pid);
  w.member("live_started", t.live_started);
  w.member("created_window", t.created_window);
  w.end_object();
}

void write(base::json::Writer& w, const UiReply& r) {
  w.begin_object();
  w.member("ok", r.ok);
  w.member("state", r.state);
  w.member("code", r.code);
  w.member("message", r.message);
  w.member("binding", r.binding);
  w.member("ticket", r.ticket);
  w.end_object();
}

void write(base::json::Writer& w, const ParserManifest& m) {
  w.begin_object();
  w.member("version", m.version);
  w.member("url", m.url);
  w.member("sha256", m.sha256);
  w.end_object();
}

void approval_to_json(const Approval& a, std::string& out) {
  base::json::Writer w(out);
  write(w, a);
}

void review_options_to_json(const Options& o, std::string& out) {
  base::json::Writer w(out);
  write(w, o);
}

// Builds a value tree instead of text, for use inside a larger value. The keys are set in
// alphabetical order, unlike in write above, so the two forms need not give the same text.
base::json::Value binding_to_json(const Binding& b) {
  base::json::Value v = base::json::Value::object();
  v["hwnd"] = b.hwnd;
  v["name"] = b.name;
  v["pid"] = b.pid;
  v["started"] = b.started;
  return v;
}

// Alphabetical like binding_to_json, which puts created_window first here and last in write.
base::json::Value ticket_to_json(const Ticket& t) {
  base::json::Value v = base::json::Value::object();
  v["created_window"] = t.created_window;
  v["live_hwnd"] = t.live_hwnd;
  v["live_pid"] = t.live_pid;
  v["live_started"] = t.live_started;
  return v;
}

// ---- reading ------------------------------------------------------------------

namespace {

using base::json::defaulted;
using base::json::required;

// The member pointers are taken from T itself, so a record type needs these four members under
// exactly these names, but no common base class.
template <class T>
std::vector<base::json::Field<T>> approval_head() {
  return {required("version", &T::version), required("consent", &T::consent),
          required("saved_at", &T::saved_at), required("proxy_digest", &T::proxy_digest)};
}

// Takes the list by value and appends one field, so the four head fields plus "source" give the
// five of an Approval.
template <class T>
std::vector<base::json::Field<T>> with(std::vector<base::json::Field<T>> head,
                                       base::json::Field<T> last) {
  head.push_back(std::move(last));
  return head;
}

// Unknown keys are refused, so an approval holding "account_id" in place of "source" fails on both
// counts: one key is missing and one is unknown.
const base::json::Shape<Approval>& approval_shape() {
  static const base::json::Shape<Approval> shape{
      "Approval", with(approval_head<Approval>(), required("source", &Approval::source)),
      base::json::Unknown::reject};
  return shape;
}

// Carries the label "Approval" like the other two approval shapes, so the label alone does not
// tell which of them was being read.
const base::json::Shape<BigoApproval>& bigo_approval_shape() {
  static const base::json::Shape<BigoApproval> shape{
      "Approval",
      with(approval_head<BigoApproval>(), required("account_id", &BigoApproval::account_id)),
      base::json::Unknown::reject};
  return shape;
}

// Skips unknown keys where the other two approvals refuse them, so a record with additional keys
// still reads.
const base::json::Shape<KuaishouApproval>& kuaishou_approval_shape() {
  static const base::json::Shape<KuaishouApproval> shape{
      "Approval",
      with(approval_head<KuaishouApproval>(), required("source", &KuaishouApproval::source)),
      base::json::Unknown::skip};
  return shape;
}

// {"version":1} reads without an approval, while any key besides these two fails the record.
const base::json::Shape<Stored>& stored_shape() {
  static const base::json::Shape<Stored> shape{
      "Stored",
      {required("version", &Stored::version), base::json::optional("approval", &Stored::approval)},
      base::json::Unknown::reject};
  return shape;
}

// The six keys are required, so a cookie without "expires" or "secure" is an error and is not
// filled in with a guess.
const base::json::Shape<Cookie>& cookie_shape() {
  static const base::json::Shape<Cookie> shape{
      "Cookie",
      {required("name", &Cookie::name), required("value", &Cookie::value),
       required("domain", &Cookie::domain), required("path", &Cookie::path),
       required("expires", &Cookie::expires), required("secure", &Cookie::secure)}};
  return shape;
}

// A payload without "cookies" fails; an empty list still has the required key, and judging it is
// left to the session rules.
const base::json::Shape<Payload>& payload_shape() {
  static const base::json::Shape<Payload> shape{
      "Payload", with(approval_head<Payload>(), required("cookies", &Payload::cookies))};
  return shape;
}

// A missing pid or start value fails the read, so a binding cannot come back with zeros that look
// like real values.
const base::json::Shape<Binding>& binding_shape() {
  static const base::json::Shape<Binding> shape{
      "Binding",
      {required("hwnd", &Binding::hwnd), required("pid", &Binding::pid),
       required("started", &Binding::started), required("name", &Binding::name)}};
  return shape;
}

const base::json::Shape<Ticket>& ticket_shape() {
  static const base::json::Shape<Ticket> shape{
      "Ticket",
      {required("live_hwnd", &Ticket::live_hwnd), required("live_pid", &Ticket::live_pid),
       required("live_started", &Ticket::live_started),
       required("created_window", &Ticket::created_window)}};
  return shape;
}

// No key is required. An empty object {} reads as ok false with empty texts and neither binding
// nor ticket, so a reply that leaves out "ok" counts as a failure.
const base::json::Shape<UiReply>& ui_reply_shape() {
  auto empty = [] { return std::string(); };
  static const base::json::Shape<UiReply> shape{
      "UiReply",
      {defaulted("ok", &UiReply::ok, [] { return false; }),
       defaulted("state", &UiReply::state, empty), defaulted("code", &UiReply::code, empty),
       defaulted("message", &UiReply::message, empty),
       base::json::optional("binding", &UiReply::binding),
       base::json::optional("ticket", &UiReply::ticket)}};
  return shape;
}

// The rules of the value reader in review_options.cpp, applied to text so
// that repeated keys are refused as well.
const base::json::Shape<Options>& options_shape() {
  // An empty object {} gives performance "auto" and prefer_gpu true.
  static const base::json::Shape<Options> shape{
      "Options",
      {defaulted("performance", &Options::performance, [] { return std::string("auto"); }),
       defaulted("prefer_gpu", &Options::prefer_gpu, [] { return true; })}};
  return shape;
}

// Version, address and checksum are required together; a manifest lacking one of them is refused
// whole.
const base::json::Shape<ParserManifest>& parser_manifest_shape() {
  static const base::json::Shape<ParserManifest> shape{
      "ParserManifest",
      {required("version", &ParserManifest::version), required("url", &ParserManifest::url),
       required("sha256", &ParserManifest::sha256)}};
  return shape;
}

// Common body of the read_into overloads below. The record is read into a temporary and moved to
// out only on success, so a failure passes the error on and leaves the caller's object as it was.
template <class T>
base::Status read_value(T& out, const base::json::Value& v, const base::json::Shape<T>& shape) {
  auto r = base::json::read_record(v, shape);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

}  // namespace

// Each overload ties a record type to its shape; a type with different rules needs its own shape
// and must not borrow a similar one.
base::Status read_into(Approval& out, const base::json::Value& v) {
  return read_value(out, v, approval_shape());
}
base::Status read_into(BigoApproval& out, const base::json::Value& v) {
  return read_value(out, v, bigo_approval_shape());
}
base::Status read_into(KuaishouApproval& out, const base::json::Value& v) {
  return read_value(out, v, kuaishou_approval_shape());
}
base::Status read_into(Stored& out, const base::json::Value& v) {
  return read_value(out, v, stored_shape());
}
base::Status read_into(Cookie& out, const base::json::Value& v) {
  return read_value(out, v, cookie_shape());
}
base::Status read_into(Payload& out, const base::json::Value& v) {
  return read_value(out, v, payload_shape());
}
base::Status read_into(Binding& out, const base::json::Value& v) {
  return read_value(out, v, binding_shape());
}
base::Status read_into(Ticket& out, const base::json::Value& v) {
  return read_value(out, v, ticket_shape());
}
base::Status read_into(UiReply& out, const base::json::Value& v) {
  return read_value(out, v, ui_reply_shape());
}
base::Status read_into(ParserManifest& out, const base::json::Value& v) {
  return read_value(out, v, parser_manifest_shape());
}

// The text readers return a new record or an error, so the caller has no half-filled object to
// deal with.
base::Result<Approval> read_approval(std::string_view text) {
  return base::json::read_record_text(text, approval_shape());
}
base::Result<BigoApproval> read_bigo_approval(std::string_view text) {
  return base::json::read_record_text(text, bigo_approval_shape());
}
// Must stay on its own shape: with approval_shape, records holding additional keys would stop
// reading.
base::Result<KuaishouApproval> read_kuaishou_approval(std::string_view text) {
  return base::json::read_record_text(text, kuaishou_approval_shape());
}
base::Result<Stored> read_stored(std::string_view text) {
  return base::json::read_record_text(text, stored_shape());
}
base::Result<Cookie> read_cookie(std::string_view text) {
  return base::json::read_record_text(text, cookie_shape());
}
base::Result<Payload> read_payload(std::string_view text) {
  return base::json::read_record_text(text, payload_shape());
}
base::Result<Binding> read_binding(std::string_view text) {
  return base::json::read_record_text(text, binding_shape());
}
base::Result<Ticket> read_ticket(std::string_view text) {
  return base::json::read_record_text(text, ticket_shape());
}
base::Result<UiReply> read_ui_reply(std::string_view text) {
  return base::json::read_record_text(text, ui_reply_shape());
}
// Missing keys take the defaults of options_shape, so only malformed text, repeated keys or
// unfitting values are left to fail.
base::Result<Options> read_review_options(std::string_view text) {
  return base::json::read_record_text(text, options_shape());
}
base::Result<ParserManifest> read_parser_manifest(std::string_view bytes) {
  return base::json::read_record_text(bytes, parser_manifest_shape());
}

}  // namespace plumacast::model
