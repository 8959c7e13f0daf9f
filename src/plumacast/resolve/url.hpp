#pragma once
// URLs parsed and serialised the way web browsers do (the WHATWG URL rules):
// scheme and host of http(s) links lower-cased, an empty path becomes "/",
// default ports dropped, dot segments resolved, the usual percent-encoding.
// Pasted room links, redirect targets and page links all go through this one
// parser, so every module agrees on what a link's host and path are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plumacast::resolve::url {

class Url {
 public:
  // An absolute URL, or nothing. Surrounding C0 controls and spaces and inner
  // tabs and newlines are ignored, as browsers do.
  static std::optional<Url> parse(std::string_view input);
  // `input` resolved against `base` (for redirect targets and page links).
  static std::optional<Url> parse(std::string_view input, const Url& base);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // The serialised host; nothing when the URL has none. Hosts of http(s)
  // links are ASCII lower case.
  const std::optional<std::string>& host() const { return host_; }
  std::string host_or_empty() const { return host_.value_or(std::string()); }
  // An explicit, non-default port.
  std::optional<std::uint16_t> port() const { return port_; }
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // Path segments between slashes, empty ones included; none for a URL that
  // cannot be a base.
  const std::vector<std::string>& path_segments() const { return path_; }
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // Form-decoded query pairs in order (application/x-www-form-urlencoded).
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  // The scheme setter of the standard: a change between special and other
  // schemes is refused (false, URL unchanged); a port equal to the new
  // scheme's default port is dropped.
  bool set_scheme(std::string_view scheme);
  // Sets an already valid ASCII host (a constant of ours). False for a URL
  // that cannot carry a host.
  bool set_host(std::string_view host);
  void set_path_segments(std::vector<std::string> segments);
  void set_query(std::optional<std::string> query) { query_ = std::move(query); }
  void set_fragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }
  // Replaces the query by the form-encoded pairs (no query when empty).
  void set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

  std::string serialize() const;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class Parser;
};

// application/x-www-form-urlencoded: letters, digits, "*-._" stay, a space
// becomes "+", every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view text);
// Percent-decoding of a form component ("+" is a space); invalid UTF-8 in the
// result becomes U+FFFD.
std::string form_decode(std::string_view text);
std::string percent_decode(std::string_view text);

}  // namespace plumacast::resolve::url
