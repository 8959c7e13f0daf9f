/*
 * Judges from what a page visibly shows whether somebody is signed in to Douyin. The script
 * gathers a few plain signs inside the page and returns them as JSON text; the classifier takes
 * the parsed object and weighs the signs in a fixed order. Whatever does not settle the question
 * yields the "checking" word, which tells the caller to look again.
 */
#include "plumacast/product/login_probe.hpp"

#include "plumacast/resolve/hosts.hpp"

namespace plumacast::product {
namespace {

bool flag(const base::json::Value& probe, const char* key) {
  if (!probe.is_object()) return false;
  const auto it = probe.find(key);
  return it != probe.end() && it->is_boolean() && it->get<bool>();
}

bool is_douyin_host(const base::json::Value& probe) {
  if (!probe.is_object()) return false;
  const auto it = probe.find("host");
  if (it == probe.end() || !it->is_string()) return false;
  const std::string& host = it->get_ref<const std::string&>();
  const std::string_view domain = resolve::hosts::kDouyinDomain;
  if (host == domain) return true;
  // A subdomain needs a dot right before the domain. With domain "a.com", host "x.a.com" has it at
  // index 7 - 5 - 1 = 1, while "xya.com" has a "y" there and is refused.
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::string login_probe_script() {
  return R"JS((() => {
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    const s = getComputedStyle(el);
    if (s.display === 'none' || s.visibility === 'hidden') return false;
    const o = s.opacity === '' ? 1 : Number(s.opacity);
    return o > 0;
  };
  const selectors = ['[role="dialog"]', '[aria-modal="true"]', '[data-e2e="login-dialog"]',
    '[class*="login-modal"]', '[class*="loginModal"]', '[class*="login-panel"]',
    '[class*="login_mask"]'];
  const prompts = ['扫码登录', '验证码登录', '密码登录'];
  let dialog = false;
  for (const el of document.querySelectorAll(selectors.join(','))) {
    if (!visible(el)) continue;
    const text = el.innerText || el.textContent || '';
    if (prompts.some((p) => text.includes(p))) { dialog = true; break; }
  }
  let entry = false;
  for (const el of document.querySelectorAll('button, a')) {
    if ((el.textContent || '').trim() === '登录' && visible(el)) { entry = true; break; }
  }
  const body = document.body;
  return JSON.stringify({
    ready: document.readyState === 'complete',
    host: location.hostname,
    dialog: dialog,
    entry: entry,
    has_content: !!body && (body.innerText || '').trim() !== '',
    load_failed: document.documentElement.hasAttribute('data-plumacast-load-failed')
  });
})())JS";
}

std::string_view classify_douyin_login(const base::json::Value& probe) {
  // Tested first, because the later tests would turn a failed load into "checking".
  if (flag(probe, "load_failed")) return kLoginUnreachable;
  if (!flag(probe, "ready")) return kLoginChecking;
  if (!is_douyin_host(probe)) return kLoginChecking;
  // A login prompt outweighs page text: signed-out pages have content as well.
  if (flag(probe, "dialog") || flag(probe, "entry")) return kLoginLoggedOut;
  if (flag(probe, "has_content")) return kLoginLoggedIn;
  return kLoginChecking;
}

}  // namespace plumacast::product
