#pragma once
// A BIGO room page like the site's page application, for the probe-window
// tests: the page store the page-state script reads, a media element, and
// the studio-info request the hook must catch.

#include <string>

namespace plumacast::bigo_fixture {

// The room page: a page store like the site's, a media element, and the
// studio request for `ask` (and first, optionally, one for another room).
// With `signed_in_as` the store shows that account logged in.
inline std::string room_page(bool use_fetch, const std::string& ask, bool login_required = false,
                             bool other_first = false, const std::string& signed_in_as = "") {
  const std::string user = signed_in_as.empty() ? "userInfo: {}}, getters: {isLogin: false}}};"
                                                : "userInfo: {bigo_id: \"" + signed_in_as +
                                                      "\"}}, getters: {isLogin: true}}};";
  std::string send = use_fetch ? R"(function ask(id) {
      return fetch("https://ta.bigo.tv/official_website/studio/getInternalStudioInfo",
        {method: "POST", headers: {"Content-Type": "application/x-www-form-urlencoded"},
         body: "siteId=" + id}).then(function (r) { return r.text(); });
    })"
                               : R"(function ask(id) {
      return new Promise(function (done) {
        var x = new XMLHttpRequest();
        x.open("POST", "https://ta.bigo.tv/official_website/studio/getInternalStudioInfo");
        x.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
        x.onloadend = function () { done(); };
        x.send("siteId=" + id);
      });
    })";
  return R"(<!doctype html><html><head><title>BIGO</title></head><body>
<video id="v" src="" autoplay></video>
<script>
window.$nuxt = {$store: {state: {userInfoReady: true, userInfoCheckFailed: false,
  streamLoginRequired: )" +
         std::string(login_required ? "true" : "false") + ", " + user + "\n" + send +
         R"(
setTimeout(function () {
  )" +
         (other_first ? "ask(\"999\").then(function () { ask(\"" + ask + "\"); });"
                      : "ask(\"" + ask + "\");") +
         R"(
}, 300);
</script></body></html>)";
}

inline std::string studio_reply(const std::string& room, int alive) {
  return R"({"code":0,"data":{"siteId":")" + room + R"(","alive":)" + std::to_string(alive) +
         R"(,"nick_name":"主播","hls_src":"https://cdn.example.net/live/)" + room + R"(.m3u8"}})";
}

}  // namespace plumacast::bigo_fixture
