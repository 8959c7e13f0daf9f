/*
 * Turns a platform word and a room address into one JSON document, printed with an exit status.
 * Control goes from argument reading through the fetch rule of the platform to the library's
 * stream step, whose record is then combined with profile fields found in the fetched data. All
 * requests and waits draw on one Budget, so a slow early step shortens or cancels later ones. Some
 * platforms gather extra profile fields on the side; these are held back and written last, so that
 * they win over what the formatter took from the data.
 */
#include "linkscout/linkscout.hpp"

#include <functional>

#include "linkscout/printer.hpp"
#include "linkscout/profile.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout {

namespace {

using plumacast::base::json::Value;
using Fetch = std::function<plumacast::base::Result<Value>(streams::Timeout)>;

constexpr std::string_view kTimeout = "网络请求超时";

Value bare_failure(std::string_view message) {
  Value doc = Value::object();
  doc["is_live"] = false;
  doc["message"] = std::string(message);
  return doc;
}

// One required fetch: it does not start once the budget is spent.
plumacast::base::Result<Value> fetch_once(Budget& budget, const Fetch& fetch) {
  if (budget.spent()) return plumacast::base::fail(std::string(kTimeout));
  // A request gets the smaller of its usual time-out and the time left: with 3 s left, a longer
  // time-out shrinks to 3 s.
  return fetch(budget.cut(streams::kRequestTimeout));
}

// Up to three attempts; after a failed attempt n the wait is n units. A wait
// the budget cannot hold ends the attempts as a time-out.
plumacast::base::Result<Value> fetch_with_retries(Budget& budget, const Fetch& fetch,
                                                  std::chrono::seconds unit) {
  plumacast::base::Result<Value> last = plumacast::base::fail(std::string(kTimeout));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    last = fetch_once(budget, fetch);
    if (last) return last;
    // With a unit of 2 s the waits are 2 s and 4 s. No wait follows the third attempt, so its own
    // error reaches the caller instead of the time-out text.
    if (attempt < 3 && !budget.wait(unit * attempt))
      return plumacast::base::fail(std::string(kTimeout));
  }
  return last;
}

// The Taobao profile pass: the raw reply's "data" until it gives a name or
// an avatar; empty fields after three misses or when the budget runs out.
Value taobao_profile_fields(streams::Resolver& resolver, std::string_view address, Budget& budget) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (budget.spent()) break;
    auto raw = resolver.web_fetch_raw(address, budget.cut(streams::kRequestTimeout));
    if (raw) {
      // A reply that is not an object stands as an empty mapping, while an object without "data"
      // gives a null pointer. Both count as a miss and lead to the next attempt.
      const Value empty = Value::object();
      const Value* data = &empty;
      if (raw->is_object()) {
        auto it = raw->find("data");
        data = it == raw->end() ? nullptr : &*it;
      }
      if (data != nullptr && data->is_object()) {
        auto fields = extract_profile_fields(*data, "taobao");
        if (fields && (fields->contains("anchor_name") || fields->contains("avatar"))) {
          return std::move(*fields);
        }
      }
    }
    // The waits are 1 s and 2 s. This pass is optional, so running out of budget ends it without
    // an error and the room already fetched is kept.
    if (attempt < 3 && !budget.wait(std::chrono::seconds(attempt))) break;
  }
  return Value::object();
}

// The desktop page only for an https address on the Rednote web site: a
// "live_url" from the reply could name any host.
bool is_rednote_site_page(std::string_view address) {
  auto u = plumacast::resolve::url::Url::parse(address);
  if (!u || u->scheme() != "https" || u->has_credentials()) return false;
  const std::string host = u->host_or_empty();
  const std::string_view domain = plumacast::resolve::hosts::kRednoteSiteDomain;
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool is_douyin_app_address(std::string_view address) {
  // Both tests look for a substring anywhere in the address, with no parsing and with case
  // significant. A match sends the room to the app fetch instead of the web fetch.
  return address.find(plumacast::resolve::hosts::kDouyinShortLinkHost) != std::string_view::npos ||
         address.find(std::string(plumacast::resolve::hosts::kDouyinWebSite) + "/user") !=
             std::string_view::npos;
}

}  // namespace

Environment environment_of(char** environ_list) {
  Environment env;
  for (char** e = environ_list; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    // The split is at the first '=', so "A=b=c" gives the name A and the value "b=c". An entry
    // without '=' is skipped, and emplace keeps the first of a repeated name.
    if (eq != std::string_view::npos) {
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  return env;
}

std::optional<Request> read_arguments(std::span<const std::string> args) {
  if (args.size() < 2) return std::nullopt;
  Request r;
  r.platform = plumacast::resolve::text::ascii_lower(plumacast::base::text::trim(args[0]));
  r.address = std::string(plumacast::base::text::trim(args[1]));
  // The default applies when the argument is absent. One made of blanks trims to an empty string,
  // which resolve() later replaces with "OD".
  r.quality = args.size() > 2 ? std::string(plumacast::base::text::trim(args[2])) : "OD";
  // Exactly "2" after trimming selects 2; any other text, such as "02", gives 1.
  r.orientation = args.size() > 3 && plumacast::base::text::trim(args[3]) == "2" ? 2 : 1;
  return r;
}

Value without_profile_only_fields(const Value* data) {
  // Works on a copy, so the caller's data keeps its avatar. Null or a non-object gives an empty
  // object, and erasing an absent key does nothing.
  Value copy = data != nullptr && data->is_object() ? *data : Value::object();
  copy.erase("avatar");
  copy.erase("avatar_url");
  return copy;
}

plumacast::base::Result<Value> format_resolver_payload(const Value* data, std::string_view platform,
                                                       std::optional<std::string_view> json_text,
                                                       std::string_view message) {
  const Value empty = Value::object();
  // The fields are extracted before the record is parsed, so data of the wrong shape fails in both
  // the stream form and the failure form.
  auto fields = extract_profile_fields(data != nullptr ? *data : empty, platform);
  if (!fields) return plumacast::base::fail(fields.error());
  Value doc;
  if (json_text && !json_text->empty()) {
    auto parsed =
        plumacast::base::json::parse(*json_text, plumacast::base::json::Repeats::last_wins);
    // A record that cannot be parsed is returned as an error, not as a failure form; resolve()
    // then calls again without the text and with this message.
    if (!parsed) return plumacast::base::fail("直播源解析失败：" + parsed.error().message);
    if (!parsed->is_object()) return plumacast::base::fail("直播源解析失败：直播流记录不是对象");
    doc = std::move(*parsed);
  } else {
    doc = bare_failure(message.empty() ? kNoStream : message);
  }
  // Written after the record is in place, so a non-empty profile field replaces a field of the
  // same name in the stream record.
  write_fields(doc, *fields);
  return doc;
}

plumacast::base::Result<Value> resolve(const Request& request, const Environment& env,
                                       streams::Library& library, Budget& budget) {
  const std::string& platform = request.platform;
  const std::string& address = request.address;
  streams::ResolverOptions options;
  if (platform == "douyin") options.orientation = request.orientation;
  if (platform == "kuaishou") options.cookies = std::string();
  if (platform == "taobao") {
    if (auto it = env.find(kTaobaoCookiesVariable); it != env.end()) {
      const std::string_view cookies = plumacast::base::text::trim(it->second);
      if (!cookies.empty()) options.cookies = std::string(cookies);
    }
  }
  std::unique_ptr<streams::Resolver> resolver = library.resolver_for(platform, options);
  if (!resolver) return plumacast::base::fail("unsupported platform: " + platform);
  streams::Resolver& r = *resolver;

  // Both callables hold references to locals of this function, so they must not be kept beyond
  // this call.
  const Fetch web = [&](streams::Timeout t) { return r.web_fetch(address, t); };
  const Fetch app = [&](streams::Timeout t) { return r.app_fetch(address, t); };
  Value override_fields = Value::object();
  plumacast::base::Result<Value> fetched;
  if (platform == "douyin") {
    fetched = fetch_once(budget, is_douyin_app_address(address) ? app : web);
  } else if (platform == "kuaishou") {
    fetched = fetch_with_retries(budget, web, std::chrono::seconds(2));
  } else if (platform == "taobao") {
    fetched = fetch_with_retries(budget, web, std::chrono::seconds(1));
    if (fetched) override_fields = taobao_profile_fields(r, address, budget);
  } else if (platform == "rednote") {
    fetched = fetch_once(budget, app);
  } else {
    fetched = fetch_once(budget, web);
  }
  if (!fetched) return plumacast::base::fail(fetched.error());
  Value data = std::move(*fetched);

  if (platform == "rednote") {
    // a: the raw room data's streamer and addresses.
    if (data.is_object() && !budget.spent()) {
      // The raw reply is a bonus: when it fails, data and override_fields stay as the first fetch
      // left them.
      if (auto raw = r.app_fetch_raw(address, budget.cut(streams::kRequestTimeout))) {
        Value merged = merge_rednote_raw_fields(&data, *raw);
        if (auto fields = extract_profile_fields(merged, "rednote")) {
          override_fields = std::move(*fields);
          // The avatar has already been copied into override_fields, so dropping it here loses
          // nothing from the final document.
          data = without_profile_only_fields(&merged);
        }
      }
    }
    // b: the desktop page; what a found wins over the page.
    std::string page = address;
    if (data.is_object()) {
      auto it = data.find("live_url");
      if (it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty() &&
          is_rednote_site_page(it->get_ref<const std::string&>())) {
        page = it->get<std::string>();
      }
    }
    Value combined = fetch_rednote_desktop_profile(r, page, budget);
    // The page's fields go in first and the raw ones overwrite them. If the raw data gave just a
    // name, the page can still supply the avatar.
    for (const auto& [key, v] : override_fields.items()) combined[key] = v;
    override_fields = std::move(combined);
  }

  const std::string quality = request.quality.empty() ? "OD" : request.quality;
  // Starts as a failure, so that a failed stream step falls into the second formatting below just
  // as a failed format does.
  plumacast::base::Result<Value> doc = plumacast::base::fail(std::string());
  auto record = r.stream_step(data, quality);
  if (record) {
    // A record without content is the empty JSON text of a step that found
    // nothing.
    const std::string text =
        record->is_null()
            ? std::string()
            : record->dump(-1, ' ', false, plumacast::base::json::Value::error_handler_t::replace);
    // An empty text makes the formatter write the failure form with the no-stream message. The
    // dump replaces bytes that are not UTF-8, where its default handling would throw.
    doc = format_resolver_payload(&data, platform, text);
  }
  // Either error becomes the message of a failure form, which still counts as a result and exits
  // 0. With no text to parse, this second call can fail just on the profile fields.
  if (!record || !doc) {
    const std::string message = !record ? record.error().message : doc.error().message;
    doc = format_resolver_payload(&data, platform, std::nullopt, message);
    if (!doc) return plumacast::base::fail(doc.error());
  }
  // Has to come after formatting, or the fields taken from data would overwrite these. Empty
  // override values leave the document's own in place.
  write_fields(*doc, override_fields);
  return doc;
}

int run(std::span<const std::string> args, const Environment& env, streams::Library& library,
        plumacast::os::Clock& clock, std::ostream& out) {
  const auto request = read_arguments(args);
  if (!request) {
    print(out, line_text(bare_failure(kUsage)));
    return 2;
  }
  // The time starts to run here, before the resolver is created, and is shared by all steps of
  // resolve().
  Budget budget(clock, kRunBudget);
  auto doc = resolve(*request, env, library, budget);
  if (!doc) {
    print(out, line_text(bare_failure(doc.error().message)));
    return 1;
  }
  print(out, pretty_text(*doc));
  return 0;
}

}  // namespace linkscout
