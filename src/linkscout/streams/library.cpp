#include "linkscout/streams/library.hpp"

#include <array>
#include <functional>

#include "linkscout/streams/acfun.hpp"
#include "linkscout/streams/bigo.hpp"
#include "linkscout/streams/douyin.hpp"
#include "linkscout/streams/douyu.hpp"
#include "linkscout/streams/huya.hpp"
#include "linkscout/streams/kuaishou.hpp"
#include "linkscout/streams/rednote.hpp"
#include "linkscout/streams/taobao.hpp"
#include "linkscout/streams/tiktok.hpp"
#include "linkscout/streams/twitch.hpp"
#include "linkscout/streams/weibo.hpp"
#include "linkscout/streams/youtube.hpp"
#include "linkscout/streams/yy.hpp"
#include "linkscout/streams/zhihu.hpp"

namespace linkscout::streams {

namespace {

constexpr std::array<std::string_view, 14> kWords = {
    "douyin", "kuaishou", "taobao", "rednote", "acfun",   "bigo", "douyu",
    "huya",   "tiktok",   "twitch", "weibo",   "youtube", "yy",   "zhihu"};

struct Module {
  std::string_view word;
  std::function<std::unique_ptr<Resolver>(const ResolverOptions&)> make;
};

// Every platform word and the module that serves it.
const std::array<Module, 14> kModules = {{
    {"acfun", [](const ResolverOptions&) { return make_acfun_resolver(); }},
    {"bigo", [](const ResolverOptions&) { return make_bigo_resolver(); }},
    {"douyin", [](const ResolverOptions& o) { return make_douyin_resolver(o.orientation); }},
    {"douyu", [](const ResolverOptions&) { return make_douyu_resolver(); }},
    {"huya", [](const ResolverOptions&) { return make_huya_resolver(); }},
    {"kuaishou", [](const ResolverOptions& o) { return make_kuaishou_resolver(o.cookies); }},
    {"rednote", [](const ResolverOptions&) { return make_rednote_resolver(); }},
    {"taobao", [](const ResolverOptions& o) { return make_taobao_resolver(o.cookies); }},
    {"tiktok", [](const ResolverOptions&) { return make_tiktok_resolver(); }},
    {"twitch", [](const ResolverOptions&) { return make_twitch_resolver(); }},
    {"weibo", [](const ResolverOptions&) { return make_weibo_resolver(); }},
    {"youtube", [](const ResolverOptions&) { return make_youtube_resolver(); }},
    {"yy", [](const ResolverOptions&) { return make_yy_resolver(); }},
    {"zhihu", [](const ResolverOptions&) { return make_zhihu_resolver(); }},
}};

class NetworkLibrary final : public Library {
 public:
  std::unique_ptr<Resolver> resolver_for(std::string_view word,
                                         const ResolverOptions& options) override {
    for (const auto& module : kModules) {
      if (module.word == word) return module.make(options);
    }
    return nullptr;
  }
};

}  // namespace

std::span<const std::string_view> platform_words() {
  return kWords;
}

Library& network_library() {
  static NetworkLibrary library;
  return library;
}

}  // namespace linkscout::streams
