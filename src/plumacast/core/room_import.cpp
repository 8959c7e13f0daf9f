#include "plumacast/core/room_import.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plumacast/core/core_state.hpp"
#include "plumacast/core/truncate.hpp"
#include "plumacast/os/thread.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/rednote.hpp"
#include "plumacast/resolve/room_links.hpp"
#include "plumacast/resolve/share.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRednoteAliasRefused =
    "小红书号码添加及主页监控已停用，请使用有效直播间链接";
constexpr std::string_view kUnrecognised = "存在无法识别的内容，请粘贴链接或账号资料中的唯一抖音号";
constexpr std::string_view kRednoteProfileRefused =
    "小红书主页监控已停用，请使用有效直播间链接重新添加；已有任务和录像保留";
constexpr std::string_view kZhihuProfileRefused =
    "知乎个人主页无法录制，请添加知乎直播间（zhihu.com/theater/…）链接";
const std::string kAddressTooLong =
    fmt::format("直播间地址超过 {} 字节，未添加", kImportAddressBytes);
constexpr std::size_t kMessageLimit = 3;
constexpr std::size_t kShareRedirects = 5;
constexpr auto kShareRequestTimeout = 8000ms;

struct Candidate {
  std::string name;
  std::string source;
};

struct Import {
  std::vector<Candidate> candidates;
  std::vector<std::string> messages;
  model::ImportRoomsResult result;

  void note(std::string_view text) {
    if (messages.size() < kMessageLimit) messages.emplace_back(text);
  }
  bool full() const { return candidates.size() >= kImportCandidateLimit; }

  // Refuses an address too long to be stored, counted as failed.
  bool refuse_long_address(std::string_view source) {
    if (source.size() <= kImportAddressBytes) return false;
    ++result.failed_inputs;
    note(kAddressTooLong);
    return true;
  }
};

// A Zhihu profile leads to no theater the resolver can find, so it is
// refused when added instead of being checked for ever without an answer.
bool zhihu_profile(std::string_view source) {
  if (resolve::detect_platform(source) != "zhihu") return false;
  const auto scheme = source.find("://");
  const auto path = source.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return path != std::string_view::npos && source.substr(path).starts_with("/people/");
}

std::string account_name(std::string_view number) {
  return "抖音号 " + std::string(number);
}

// Links of a kind that no room can be made of (a Douyin video page, a
// Kuaishou search page) are passed over without a count.
bool unusable_link(std::string_view canonical, std::string_view platform) {
  if (platform == "douyin") {
    return resolve::douyin_url_kind(canonical) == resolve::DouyinUrlKind::other;
  }
  if (platform == "kuaishou") {
    return resolve::kuaishou_url_kind(canonical) == resolve::KuaishouUrlKind::other;
  }
  return false;
}

// The canonical form of a pasted link; a live-room address typed with a
// closing "/" is taken without it.
std::string room_link_canonical(std::string_view link) {
  std::string canonical = resolve::canonical_room_url(link);
  if (!link.ends_with('/') || !unusable_link(canonical, resolve::detect_platform(canonical)))
    return canonical;
  std::string_view bare = link;
  while (bare.ends_with('/')) bare.remove_suffix(1);
  std::string trimmed = resolve::canonical_room_url(bare);
  return unusable_link(trimmed, resolve::detect_platform(trimmed)) ? canonical : trimmed;
}

void read_lines(Import& im, std::string_view text) {
  std::set<std::string> seen;
  auto add = [&](std::string key, std::string name, std::string source) {
    if (im.refuse_long_address(source)) return;
    if (!seen.insert(std::move(key)).second) {
      ++im.result.skipped_duplicates;
      return;
    }
    im.candidates.push_back({std::move(name), std::move(source)});
  };
  auto add_account = [&](const std::optional<std::string>& name, const std::string& link) {
    const std::string number = resolve::douyin_account_link_id(link).value_or("");
    add(resolve::identity_key_for_source(link), name ? *name : account_name(number), link);
  };

  // Links that name no room are refused aloud, so a paste never loses a
  // line without a word.
  std::size_t not_rooms = 0;
  std::size_t pos = 0;
  while (pos <= text.size() && !im.full()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = base::text::trim(raw);
    if (line.empty()) continue;

    std::optional<std::string> name;
    std::string_view rest = line;
    if (const auto bar = line.find('|'); bar != std::string_view::npos) {
      const std::string_view before = base::text::trim(line.substr(0, bar));
      if (!before.empty()) name = std::string(before);
      rest = base::text::trim(line.substr(bar + 1));
    }

    if (resolve::rednote::account_alias_id(rest)) {
      ++im.result.failed_inputs;
      im.note(kRednoteAliasRefused);
      continue;
    }
    // A file or local path is refused by its kind: its file name would
    // otherwise pass for a host ("https://live.flv") and be checked for ever.
    const auto refused = resolve::refused_addresses(rest);
    for (const auto& why : refused) {
      ++im.result.failed_inputs;
      im.note(why);
    }
    if (refused.empty() && rest.find("://") == std::string_view::npos &&
        rest.find('/') == std::string_view::npos && resolve::detect_platform(rest) == "unknown") {
      if (auto link = resolve::douyin_account_link(rest)) {
        add_account(name, *link);
        continue;
      }
    }
    const auto links = resolve::find_room_links(rest);
    for (const auto& link : links) {
      if (im.full()) break;
      std::string canonical = room_link_canonical(link);
      if (unusable_link(canonical, resolve::detect_platform(canonical))) {
        ++not_rooms;
        continue;
      }
      add(resolve::identity_key_for_source(canonical), name ? *name : canonical, canonical);
    }
    if (!links.empty() || !refused.empty()) continue;
    if (auto link = resolve::douyin_account_link(rest)) {
      add_account(name, *link);
      continue;
    }
    ++im.result.failed_inputs;
    if (im.messages.empty()) im.note(kUnrecognised);
  }
  if (not_rooms > 0) {
    im.result.failed_inputs += not_rooms;
    im.note(fmt::format("{} 个链接不是直播间链接，未添加", not_rooms));
  }
}

void identify_accounts(Import& im, const DouyinAccountSearch& search) {
  std::size_t lookups = 0;
  for (auto& c : im.candidates) {
    const auto number = resolve::douyin_account_link_id(c.source);
    if (!number) continue;
    // Each search opens a page window: a long list of numbers waits for the
    // checks instead of holding the import.
    if (!search || lookups >= kImportAccountLookups) {
      ++im.result.pending_identity;
      continue;
    }
    ++lookups;
    auto found = search(*number);
    if (!found) {
      ++im.result.pending_identity;
      im.note(account_name(*number) + "：" + found.error().message);
      continue;
    }
    if (!*found || (*found)->profile_url.empty()) {
      ++im.result.pending_identity;
      continue;
    }
    c.source = (*found)->profile_url;
    if (c.name == account_name(*number) && !(*found)->nickname.empty()) {
      c.name = (*found)->nickname;
    }
  }
}

// The share links of the paste, fetched a few at a time. Threads hold the
// shared part only, so one that is still in its request when the wait ends
// writes into memory that is still alive.
struct ShareWork {
  explicit ShareWork(resolve::net::HttpClient c) : client(std::move(c)) {}
  resolve::net::HttpClient client;
  std::mutex mutex;
  std::vector<std::string> sources;
  std::vector<std::optional<std::string>> expanded;
  std::size_t next = 0;
};

base::Status expand_share_links(Import& im, const model::Settings& settings) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < im.candidates.size(); ++i) {
    if (resolve::is_share_link(im.candidates[i].source)) indices.push_back(i);
  }
  if (indices.empty()) return {};

  resolve::net::ClientOptions options;
  options.timeout = kShareRequestTimeout;
  options.user_agent = std::string(resolve::net::kUserAgent);
  options.proxy = std::string(base::text::trim(settings.proxy));
  // A share link lands on the platform's page through a few hops of its own
  // (and of partner domains), so any http(s) hop counts, up to five.
  options.redirect = [](const resolve::url::Url&, std::size_t requested) {
    return requested <= kShareRedirects;
  };
  auto client = resolve::net::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(client.error());

  auto work = std::make_shared<ShareWork>(std::move(*client));
  for (auto i : indices) work->sources.push_back(im.candidates[i].source);
  work->expanded.resize(indices.size());

  {
    os::TaskSet tasks;
    const std::size_t workers = std::min(kImportShareFetches, indices.size());
    for (std::size_t w = 0; w < workers; ++w) {
      tasks.spawn("import-share", [work](std::stop_token stop) {
        while (!stop.stop_requested()) {
          std::size_t i = 0;
          std::string source;
          {
            std::lock_guard lock(work->mutex);
            if (work->next >= work->sources.size()) return;
            i = work->next++;
            source = work->sources[i];
          }
          std::optional<std::string> address;
          try {
            address = resolve::expand_share_link(source, work->client);
          } catch (...) {
            // The candidate keeps its link; the check resolves it later.
          }
          std::lock_guard lock(work->mutex);
          work->expanded[i] = std::move(address);
        }
      });
    }
    // Every fetch ends within its own time-out; the margin covers the
    // second hop of a Rednote short link.
    const std::size_t rounds = (indices.size() + workers - 1) / workers;
    tasks.wait_idle_for(rounds * 2 * kShareRequestTimeout + 2s);
    tasks.request_stop();
  }

  std::lock_guard lock(work->mutex);
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const auto& address = work->expanded[k];
    if (!address || address->empty()) continue;
    auto& c = im.candidates[indices[k]];
    if (c.name == c.source) c.name = *address;
    c.source = *address;
  }
  return {};
}

}  // namespace

store::RoomIdentity room_identity() {
  return {&resolve::rednote::profile_user_id, &resolve::douyin_profile_url,
          &resolve::identity_key_for_source};
}

namespace {

base::Status insert_candidates(CoreState& core, Import& im, const model::Settings& settings,
                               bool auto_record) {
  std::set<std::string> keys;
  {
    auto db = core.store.lock();
    auto rooms = store::list_rooms(*db);
    if (!rooms) return std::unexpected(rooms.error());
    for (const auto& room : *rooms) keys.insert(resolve::identity_key_for_source(room.source));
  }
  const auto identity = room_identity();
  for (const auto& c : im.candidates) {
    // An expanded share link is an address the platform chose.
    if (im.refuse_long_address(c.source)) continue;
    if (resolve::rednote::profile_user_id(c.source) ||
        resolve::rednote::account_alias_id(c.source)) {
      ++im.result.failed_inputs;
      im.note(kRednoteProfileRefused);
      continue;
    }
    if (zhihu_profile(c.source)) {
      ++im.result.failed_inputs;
      im.note(kZhihuProfileRefused);
      continue;
    }
    if (!keys.insert(resolve::identity_key_for_source(c.source)).second) {
      ++im.result.skipped_duplicates;
      continue;
    }
    const std::string platform = resolve::detect_platform(c.source);
    std::string name = truncate_chars(c.name, kImportNameChars);
    if (name.empty()) name = truncate_chars(c.source, kImportNameChars);
    auto db = core.store.lock();
    auto added =
        store::insert_room_if_absent(*db, identity, name, c.source, platform, settings.quality,
                                     settings.record_format, auto_record);
    if (!added) return std::unexpected(added.error());
    ++(*added ? im.result.added : im.result.skipped_duplicates);
  }
  return {};
}

}  // namespace

base::Result<model::ImportRoomsResult> import_rooms_from_text(CoreState& core,
                                                              std::string_view text,
                                                              bool auto_record,
                                                              const DouyinAccountSearch& search) {
  base::Result<model::Settings> settings = [&] {
    auto db = core.store.lock();
    return store::load_settings(*db);
  }();
  if (!settings) return std::unexpected(settings.error());

  Import im;
  im.result.auto_record = auto_record;
  read_lines(im, text);
  identify_accounts(im, search);
  if (auto st = expand_share_links(im, *settings); !st) return std::unexpected(st.error());
  if (auto st = insert_candidates(core, im, *settings, auto_record); !st) {
    return std::unexpected(st.error());
  }
  for (std::size_t i = 0; i < im.messages.size(); ++i) {
    if (i > 0) im.result.message += "；";
    im.result.message += im.messages[i];
  }
  return im.result;
}

base::Result<std::string> import_rooms(CoreState& core, std::string_view text, bool auto_record,
                                       const DouyinAccountSearch& search) {
  auto result = import_rooms_from_text(core, text, auto_record, search);
  if (!result) return std::unexpected(result.error());
  return model::import_rooms_result_to_json(std::move(*result));
}

}  // namespace plumacast::core
