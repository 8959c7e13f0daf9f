/*
 * Sorts failure text into categories and picks the address with which a Douyin recording resumes.
 * The resume check drops unusable, expiring and repeated candidates, then ranks the rest against a
 * memory of hosts and addresses already used. It only reads that memory; a separate call records
 * an address, so the ranking depends on the caller doing so between attempts. Both sides get the
 * host through the same lower-casing helper, which keeps their comparisons consistent.
 */
#include "plumacast/resolve/failure.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>
#include <vector>

#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve {

namespace {

struct CategoryWords {
  FailureCategory category;
  std::initializer_list<std::string_view> words;
};

// Order decides when a text fits several categories: "HTTP 403: too many requests" is
// rate_limited, because that row comes before forbidden. Words are searched in lower-cased text,
// so ASCII letters here must be lower case.
const CategoryWords kTables[] = {
    {FailureCategory::verification,
     {"fail_sys_user_validate", "rgv587", "captcha required", "captcha challenge",
      "captcha verification", "请完成验证", "滑块", "安全验证", "verification required"}},
    {FailureCategory::login,
     {"fail_sys_session_expired", "fail_sys_user_not_login", "fail_sys_login_required",
      "please login", "please log in", "login required", "请先登录", "需要登录", "未登录"}},
    {FailureCategory::rate_limited,
     {"fail_sys_traffic_limit", "fail_sys_flow_limit", "too many requests", "rate limit",
      "http 429", "status code: 429", "status_code=429", "请求过于频繁", "访问过于频繁", "被挤爆",
      "risk control", "风控"}},
    {FailureCategory::component_missing, {"缺少侧车", "无法启动", "系统找不到指定", "os error 2"}},
    {FailureCategory::network,
     {"timeout", "timed out", "超时", "connecterror", "连接失败", "dns", "connection refused",
      "network is unreachable"}},
    {FailureCategory::forbidden,
     {"http 403", "status code: 403", "status_code=403", "forbidden", "access denied",
      "unauthorized", "拒绝访问"}},
    {FailureCategory::session_token,
     {"cookie", "_m_h5_tk", "fail_sys_token", "token expired", "token empty", "令牌过期",
      "令牌为空"}},
    {FailureCategory::no_stream, {"没有获取到可录制", "没有获取到可用", "未取得可用直播源"}},
    {FailureCategory::parse,
     {"jsondecodeerror", "indexerror", "无法识别", "可靠的开播状态", "未返回有效结果", "未返回可靠",
      "<html", "<!doctype"}},
};

constexpr std::size_t kMaxCandidates = 16;
constexpr std::size_t kMaxUrlBytes = 16384;
constexpr std::size_t kMemoryLimit = 128;
constexpr std::int64_t kExpiryMargin = 5;

bool has_control_character(std::string_view s) {
  while (!s.empty()) {
    auto cp = text::next_code_point(s);
    // An undecodable piece is skipped and does not by itself reject the text.
    if (!cp) continue;
    if (*cp < 32 || (*cp >= 127 && *cp <= 159)) return true;
  }
  return false;
}

template <class T>
std::optional<T> parse_number(std::string_view s, int base) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // The whole text must be a number: empty text, trailing characters and overflow all give
  // nothing.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// Whether an expiry parameter of the address says it ends within the margin.
bool expires_soon(const url::Url& u, std::int64_t now_unix) {
  for (const auto& [name, value] : u.query_pairs()) {
    std::optional<std::int64_t> expiry;
    if (text::iequals_ascii(name, "expire") || text::iequals_ascii(name, "expires") ||
        text::iequals_ascii(name, "expire_time")) {
      auto n = parse_number<std::int64_t>(value, 10);
      // Values below 1'000'000'000 are ignored as no plausible time. Those above 100'000'000'000
      // are taken as milliseconds: 1700000000000 becomes 1700000000.
      if (n && *n >= 1'000'000'000) expiry = *n > 100'000'000'000 ? *n / 1000 : *n;
    } else if (text::iequals_ascii(name, "wstime") || text::iequals_ascii(name, "txtime")) {
      // These two names carry hexadecimal seconds: "65f00000" is 1710227456. There is no lower
      // limit here, so a small value counts as long past.
      auto n = parse_number<std::uint64_t>(value, 16);
      if (n) {
        // Clamped, since a plain cast could turn a huge value negative and make it look expired.
        expiry = *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     ? std::numeric_limits<std::int64_t>::max()
                     : static_cast<std::int64_t>(*n);
      }
    }
    // One parameter close to its end is enough. At 1700000000, an expiry of 1700000005 is rejected
    // and 1700000006 passes.
    if (expiry && *expiry <= now_unix + kExpiryMargin) return true;
  }
  return false;
}

bool usable_candidate(std::string_view candidate, std::int64_t now_unix) {
  // The size limit comes first, so an oversized text is neither scanned nor parsed.
  if (candidate.empty() || candidate.size() > kMaxUrlBytes) return false;
  if (has_control_character(candidate)) return false;
  auto u = url::Url::parse(candidate);
  if (!u) return false;
  const std::string& scheme = u->scheme();
  if (scheme != "https" && scheme != "rtmps" && scheme != "http" && scheme != "rtmp") return false;
  if (!u->host() || u->host()->empty() || !u->username().empty() || !u->password().empty()) {
    return false;
  }
  return !expires_soon(*u, now_unix);
}

}  // namespace

// The first matching row wins; text without a known word, empty text included, is unknown.
FailureCategory classify_failure_text(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (const auto& table : kTables) {
    for (std::string_view word : table.words) {
      if (lower.find(word) != std::string::npos) return table.category;
    }
  }
  return FailureCategory::unknown;
}

base::Result<model::ResolveResult> check_douyin_resume_result(model::ResolveResult result,
                                                              const StreamUrlMemory& memory,
                                                              std::int64_t now_unix) {
  // An offline or verification answer has no address to choose, so it passes through unchanged,
  // whatever its platform.
  if (!result.live || result.needs_verification) return result;
  if (result.platform != "douyin") return base::fail("抖音续录返回的平台不一致，已阻止替换录像源");
  std::vector<std::string> examined;
  examined.push_back(result.stream_url);
  examined.insert(examined.end(), result.backup_urls.begin(), result.backup_urls.end());
  // The cut comes before filtering, so unusable and repeated entries also take up the 16 places.
  if (examined.size() > kMaxCandidates) examined.resize(kMaxCandidates);

  struct Survivor {
    bool host_used;
    bool url_used;
    std::size_t position;
    std::string address;
  };
  std::vector<Survivor> survivors;
  for (std::string& candidate : examined) {
    if (!usable_candidate(candidate, now_unix)) continue;
    const bool repeated = std::any_of(survivors.begin(), survivors.end(),
                                      [&](const Survivor& s) { return s.address == candidate; });
    if (repeated) continue;
    const auto host = url_host(candidate);
    // The braces evaluate left to right, so both memory lookups read the candidate before it is
    // moved away.
    survivors.push_back({host && memory.hosts.contains(*host), memory.urls.contains(candidate),
                         survivors.size(), std::move(candidate)});
  }
  if (survivors.empty()) {
    return base::fail("抖音本轮未返回有效的新直播地址，继续重新获取；不把过期地址当作恢复成功");
  }
  std::sort(survivors.begin(), survivors.end(), [](const Survivor& a, const Survivor& b) {
    // False sorts before true, so an unused host comes first, then an unused address on a known
    // host, then a repeated address. The position keeps the original order among equals, which
    // std::sort alone would not promise.
    return std::tie(a.host_used, a.url_used, a.position) <
           std::tie(b.host_used, b.url_used, b.position);
  });
  result.stream_url = std::move(survivors.front().address);
  result.backup_urls.clear();
  for (std::size_t i = 1; i < survivors.size(); ++i) {
    result.backup_urls.push_back(std::move(survivors[i].address));
  }
  return result;
}

void remember_stream_urls(StreamUrlMemory& memory, bool reset, bool count,
                          std::string_view address) {
  // Reset takes precedence over count, and the given address is still recorded afterwards as the
  // first entry of the new memory.
  if (reset) {
    memory.repeat_count = 0;
    memory.urls.clear();
    memory.hosts.clear();
  } else if (count && memory.repeat_count < std::numeric_limits<std::uint32_t>::max()) {
    ++memory.repeat_count;
  }
  // A full set is emptied whole rather than trimmed, so the next insert leaves one entry and
  // earlier addresses count as new again.
  if (memory.urls.size() >= kMemoryLimit) memory.urls.clear();
  if (memory.hosts.size() >= kMemoryLimit) memory.hosts.clear();
  // An address over the limit is not stored, though its host still can be; the resume check
  // rejects such long candidates anyway.
  if (address.size() <= kMaxUrlBytes) memory.urls.insert(std::string(address));
  if (auto host = url_host(address)) memory.hosts.insert(std::move(*host));
}

// Gives nothing for text that does not parse or has no host, so callers need no separate check.
std::optional<std::string> url_host(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u || !u->host() || u->host()->empty()) return std::nullopt;
  return text::ascii_lower(*u->host());
}

std::string media_line_text(const model::ResolveResult& result) {
  // Only the host goes into the text, leaving out the address's path and query.
  const std::string host = url_host(result.stream_url).value_or("未确认");
  return "当前媒体线路：" + host + "；本轮其余候选 " + std::to_string(result.backup_urls.size()) +
         " 个";
}

}  // namespace plumacast::resolve
