/*
 * Reduces a Taobao detail reply to a small observation and turns that into a stream choice.
 * read_detail_reply checks the envelope, settles the status and copies just the fields needed
 * later; decide_live then filters the addresses, ranks them and picks one by quality.
 * parse_detail_reply chains the two, so a reply it accepts as streaming has at least one usable
 * address. Nothing is kept between calls, and refusals come back as a FailureCategory in Decided.
 */
#include "plumacast/resolve/taobao_web.hpp"

#include <algorithm>
#include <array>

#include "plumacast/base/text.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/jsonp.hpp"
#include "plumacast/resolve/local_host.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve::taobao_web {

namespace {

constexpr std::array<std::string_view, 4> kUrlEntryKeys = {"flvUrl", "hlsUrl", "definition",
                                                           "newDefinition"};

// Returns a pointer into `object`, so it must not outlive that value. A key holding JSON null
// still gives a non-null pointer; callers test the type themselves.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> member_text(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value ? json_text(*value) : std::nullopt;
}

const std::string* member_string(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// The size test comes first because indexing an empty const array is undefined. Two entries are a
// failure even if one of them begins with SUCCESS::.
bool is_success_ret(const Json& ret) {
  if (ret.size() != 1 || !ret[0].is_string()) return false;
  const auto& only = ret[0].get_ref<const std::string&>();
  return only.size() >= 9 && only.starts_with("SUCCESS::");
}

std::string joined_ret(const Json& ret) {
  std::string joined;
  bool first = true;
  for (const Json& element : ret) {
    if (!element.is_string()) continue;
    if (!first) joined += ' ';
    joined += element.get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

// The position in kRanks is the rank, so the order of the words must stay lowest to highest.
std::int32_t definition_rank(std::string_view definition) {
  constexpr std::array<std::string_view, 5> kRanks = {"lld", "ld", "md", "hd", "ud"};
  for (std::size_t i = 0; i < kRanks.size(); ++i) {
    if (definition == kRanks[i]) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// The result is a position in the list sorted best first, not a rank: OD is 0, LD is 4. An unknown
// quality gives 0, the best entry.
std::size_t quality_index(std::string_view quality) {
  constexpr std::array<std::string_view, 5> kQualities = {"OD", "UHD", "HD", "SD", "LD"};
  for (std::size_t i = 0; i < kQualities.size(); ++i) {
    if (quality == kQualities[i]) return i;
  }
  return 0;
}

// No control characters (C0, DEL, C1) anywhere in the address.
bool printable(std::string_view text) {
  // Decoding by code point is what catches C1 controls, which take two bytes in UTF-8. Text that
  // does not decode is refused too.
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto c = text::next_code_point(rest);
    if (!c || *c < 32 || (*c >= 127 && *c <= 159)) return false;
  }
  return true;
}

std::optional<std::string> accepted_address(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& raw = value->get_ref<const std::string&>();
  if (raw.size() > kMaxUrlTextBytes || !printable(raw)) return std::nullopt;
  std::string address = raw.starts_with("//") ? "https:" + raw : raw;
  const auto parsed = url::Url::parse(address);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http")) return std::nullopt;
  if (!parsed->host() || parsed->host()->empty() || parsed->has_credentials()) return std::nullopt;
  if (net::is_local_network_host(*parsed->host())) return std::nullopt;
  return address;
}

}  // namespace

std::optional<std::string> canonical_live_url(std::string_view address) {
  auto id = parse_live_id(address);
  if (!id) return std::nullopt;
  return "https://" + std::string(hosts::kTaobaoLiveHost) + "/live?liveId=" + *id;
}

std::optional<std::string> json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The parser stores non-negative integers as unsigned, so this branch also covers values above
  // the int64 range. The signed branch serves values built in code from signed integers. Negative
  // numbers, fractions, booleans and null have no text form.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return std::to_string(value.get<std::int64_t>());
  }
  return std::nullopt;
}

bool json_text_differs(std::string_view expected, const Json& value) {
  const auto text = json_text(value);
  return !text || *text != expected;
}

std::optional<std::string> json_live_id(const Json& object) {
  return member_text(object, "liveId");
}

std::optional<std::string> account_name(const Json& data) {
  if (const Json* caster = member(data, "broadCaster")) {
    // A caster without a string accountName falls through to accountNick instead of ending the
    // search.
    if (const std::string* name = member_string(*caster, "accountName")) return *name;
  }
  if (const std::string* nick = member_string(data, "accountNick")) return *nick;
  return std::nullopt;
}

Json reduce_url_entry(const Json& entry) {
  Json reduced = Json::object();
  for (std::string_view key : kUrlEntryKeys) {
    const std::string* value = member_string(entry, key);
    if (value && value->size() <= kMaxUrlTextBytes) reduced[std::string(key)] = *value;
  }
  return reduced;
}

Decided<std::string> normalise_stream_status(const Json& data) {
  const auto room = member_text(data, "roomStatus");
  const auto stream = member_text(data, "streamStatus");
  // Checked before everything else, so roomStatus 2 gives "0" even with streamStatus 1 or a trial
  // broadcast. Comparing an empty optional with text is false, so a missing status matches none of
  // these tests.
  if (room == "2") return "0";
  if (const Json* trial = member(data, "trialBroadcast")) {
    if ((trial->is_boolean() && trial->get<bool>()) ||
        (trial->is_string() && trial->get_ref<const std::string&>() == "true")) {
      return std::unexpected(FailureCategory::no_stream);
    }
  }
  if (stream == "0") return "0";
  // Both fields must agree when both are present: streamStatus 1 with roomStatus 0 ends as a parse
  // failure, while either one alone at 1 counts as streaming.
  if (stream == "1" && (!room || room == "1")) return "1";
  if (!stream && room == "1") return "1";
  return std::unexpected(FailureCategory::parse);
}

std::optional<TaobaoStreamCandidate> pick_stream_url(const Json& entry) {
  TaobaoStreamCandidate candidate;
  for (std::string_view key : {std::string_view("flvUrl"), std::string_view("hlsUrl")}) {
    auto address = accepted_address(member(entry, key));
    if (!address) continue;
    // An entry that gives the same address under both keys contributes it once.
    if (std::find(candidate.urls.begin(), candidate.urls.end(), *address) == candidate.urls.end()) {
      candidate.urls.push_back(std::move(*address));
    }
  }
  if (candidate.urls.empty()) return std::nullopt;
  candidate.rank = entry_rank(entry);
  return candidate;
}

std::int32_t entry_rank(const Json& entry) {
  // Any string here settles the rank, even an unknown word: "definition" "x" with "newDefinition"
  // "ud" gives -1, not 4.
  if (const std::string* definition = member_string(entry, "definition")) {
    return definition_rank(*definition);
  }
  if (const std::string* fallback = member_string(entry, "newDefinition")) {
    return definition_rank(*fallback);
  }
  return -1;
}

Decided<model::ResolveResult> decide_live(const Json& observation, std::string_view live_page_url,
                                          std::string_view quality,
                                          std::string_view default_room_name) {
  const auto status = member_text(observation, "streamStatus");
  if (!status || status->size() != 1) return std::unexpected(FailureCategory::parse);
  model::ResolveResult result;
  result.platform = "taobao";
  result.live_page_url = std::string(live_page_url);
  if (*status == "1") {
    std::vector<TaobaoStreamCandidate> candidates;
    if (const Json* list = member(observation, "liveUrlList"); list && list->is_array()) {
      for (const Json& entry : *list) {
        if (auto c = pick_stream_url(entry)) candidates.push_back(std::move(*c));
      }
    }
    if (candidates.empty()) return std::unexpected(FailureCategory::no_stream);
    // Stable, so entries of equal rank keep the reply's order; unknown ranks (-1) go last.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.rank > b.rank; });
    // Clamped to the last entry when fewer are offered. With ud, hd and ld, "UHD" takes index 1
    // (hd), and "LD" goes from 4 to 2 (ld). The subtraction relies on the empty check above.
    const std::size_t index = std::min(quality_index(quality), candidates.size() - 1);
    TaobaoStreamCandidate chosen = std::move(candidates[index]);
    // The chosen entry is removed so that the loop below adds just the others. Backups are thus
    // its own second address first, then the remaining entries from best to worst.
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(index));
    result.stream_url = chosen.urls.front();
    const auto add_backup = [&result](const std::string& address) {
      if (address != result.stream_url) result.backup_urls.push_back(address);
    };
    std::for_each(chosen.urls.begin() + 1, chosen.urls.end(), add_backup);
    for (const auto& c : candidates) std::for_each(c.urls.begin(), c.urls.end(), add_backup);
    result.live = true;
    result.message = "淘宝网页会话已获取直播源";
  } else if (*status == "0") {
    const Json* replay = member(observation, "replay");
    result.message = replay && replay->is_boolean() && replay->get<bool>()
                         ? "淘宝当前展示回放，等待下一次开播"
                         : "淘宝网页已确认当前未开播";
  } else {
    return std::unexpected(FailureCategory::parse);
  }
  const Json* caster = member(observation, "broadCaster");
  const std::string* name = caster ? member_string(*caster, "accountName") : nullptr;
  // A blank name counts as missing, but a usable one is kept untrimmed.
  result.room_name =
      name && !base::text::trim(*name).empty() ? *name : std::string(default_room_name);
  return result;
}

Decided<Json> read_detail_reply(std::string_view body, std::string_view expected_live_id) {
  const auto refuse = [](FailureCategory c = FailureCategory::parse) { return std::unexpected(c); };
  if (body.empty() || body.size() > kMaxReplyBytes || !base::text::is_valid_utf8(body))
    return refuse();
  std::string_view json_text_view = base::text::trim(body);
  // Text that does not start with an object is tried as JSONP and unwrapped before parsing.
  if (json_text_view.empty() || json_text_view.front() != '{') {
    const auto payload = resolve::jsonp_payload(json_text_view);
    if (!payload) return refuse();
    json_text_view = *payload;
  }
  // Exceptions are off: malformed text gives a discarded value, tested next.
  const Json reply = Json::parse(json_text_view, nullptr, false);
  if (reply.is_discarded()) return refuse();
  const Json* ret = member(reply, "ret");
  if (!ret || !ret->is_array()) return refuse();
  // The joined ret strings decide the failure category, so this must precede the data check, which
  // would report a plain parse failure.
  if (!is_success_ret(*ret)) return refuse(resolve::classify_failure_text(joined_ret(*ret)));
  const Json* data = member(reply, "data");
  if (!data || !data->is_object()) return refuse();
  // A reply without liveId is accepted; one that has it must match, with the number 123 equal to
  // the text "123".
  if (const Json* id = member(*data, "liveId"); id && json_text_differs(expected_live_id, *id)) {
    return refuse();
  }
  auto status = normalise_stream_status(*data);
  if (!status) return refuse(status.error());

  Json urls = Json::array();
  if (const Json* list = member(*data, "liveUrlList"); list && list->is_array()) {
    for (const Json& entry : *list) {
      // Entries without usable fields count towards the cap too, as they are stored as empty
      // objects.
      if (urls.size() >= kMaxUrlEntries) break;
      urls.push_back(reduce_url_entry(entry));
    }
  }
  Json caster = nullptr;
  // A name found in accountNick is stored as accountName as well, the one place decide_live looks.
  if (auto name = account_name(*data)) caster = Json{{"accountName", *name}};

  Json observation = Json::object();
  observation["liveId"] = std::string(expected_live_id);
  observation["streamStatus"] = *status;
  observation["replay"] = member_text(*data, "roomStatus") == "2";
  observation["broadCaster"] = std::move(caster);
  observation["liveUrlList"] = std::move(urls);
  return observation;
}

Decided<Json> parse_detail_reply(std::string_view body, std::string_view expected_live_id) {
  auto observation = read_detail_reply(body, expected_live_id);
  if (!observation) return observation;
  if ((*observation)["streamStatus"] == "1") {
    const auto page = canonical_live_url("https://" + std::string(hosts::kTaobaoLiveHost) +
                                         "/live?liveId=" + std::string(expected_live_id));
    // A trial run whose result is dropped; just its failure matters. The quality passed cannot
    // change that, because the index is clamped to the candidates found.
    auto decided = decide_live(*observation, page.value_or(""), "OD", "");
    if (!decided) return std::unexpected(decided.error());
  }
  return observation;
}

}  // namespace plumacast::resolve::taobao_web
