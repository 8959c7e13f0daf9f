#include "plumacast/desktop/webview_runtime.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/os/future.hpp"

namespace plumacast::desktop {
namespace {

// The first `n` characters (code points) of UTF-8 text; never splits one.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 1;
    if (i + len > text.size()) len = text.size() - i;
    i += len;
    ++count;
  }
  return std::string(text.substr(0, i));
}

// What came back from the page: the JSON text of the completion value, or
// only the news that a string answer was over the bound (measured in the
// page, so such an answer never crosses to this process).
struct RawAnswer {
  std::string text = "null";
  bool oversized = false;
};

// Only the first report of the page does anything.
struct AnswerSlot {
  std::mutex mutex;
  std::optional<os::Promise<RawAnswer>> sender;
  bool measured_in_page = false;
};

std::string json_of(JSCValue* value) {
  std::string text = "null";
  if (value && !jsc_value_is_undefined(value)) {
    if (char* json = jsc_value_to_json(value, 0)) {
      text = json;
      g_free(json);
    }
  }
  return text;
}

// The page-measured form is [0, value] or [1] (see measured_script).
RawAnswer unwrap_measured(JSCValue* value) {
  RawAnswer answer;
  if (!value || !jsc_value_is_array(value)) return answer;
  JSCValue* flag = jsc_value_object_get_property_at_index(value, 0);
  const bool over = flag && jsc_value_is_number(flag) && jsc_value_to_int32(flag) == 1;
  if (flag) g_object_unref(flag);
  if (over) {
    answer.oversized = true;
    return answer;
  }
  JSCValue* inner = jsc_value_object_get_property_at_index(value, 1);
  answer.text = json_of(inner);
  if (inner) g_object_unref(inner);
  return answer;
}

void evaluated(GObject* object, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<AnswerSlot>> slot(
      static_cast<std::shared_ptr<AnswerSlot>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  std::optional<os::Promise<RawAnswer>> sender;
  {
    std::lock_guard lock((*slot)->mutex);
    sender.swap((*slot)->sender);
  }
  if (!sender) {
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    return;
  }
  if (error) {
    // A cancelled evaluation (the view went away) drops the sender unanswered.
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled) sender->set_value(RawAnswer{});
    return;
  }
  RawAnswer answer = (*slot)->measured_in_page ? unwrap_measured(value) : RawAnswer{json_of(value)};
  if (value) g_object_unref(value);
  sender->set_value(std::move(answer));
}

// The expression with its string completion measured in the page: a
// hostile page's huge answer is refused before it is copied out of the web
// process, so the refusal never races the answer's wait. UTF-8 never has
// fewer bytes than UTF-16 units, so this refuses only what the byte bound
// would refuse too.
std::string measured_script(std::string_view expression, std::size_t max_answer_bytes) {
  std::string s = "((v) => (typeof v === 'string' && v.length > ";
  s += std::to_string(max_answer_bytes);
  s += ") ? [1] : [0, v])((";
  s += expression;
  s += "\n))";
  return s;
}

}  // namespace

base::Status keep_webview_running(const desktop::WebViewRef& view) {
  auto [promise, future] = os::one_shot<base::Status>();
  bool queued = desktop::post([view, p = std::move(promise)]() mutable {
    WebKitWebView* v = view->impl().view_ref();
    if (!v) return;  // dropped unanswered
    g_object_unref(v);
    p.set_value(base::Status{});
  });
  if (!queued) return base::fail(desktop::kLoopGone);
  auto answer = future.get_for(kRunningStateWait);
  if (!answer) {
    if (answer.error() == os::FutureError::timed_out)
      return base::fail("WebView2 后台运行状态确认超时");
    return base::fail("WebView2 后台运行状态回调关闭");
  }
  if (!*answer) return base::fail("WebView2 后台运行状态设置失败：" + answer->error().message);
  return {};
}

namespace {

base::Error too_large(std::size_t max_answer_bytes) {
  return base::Error{"WebView2 返回值超过 " + std::to_string(max_answer_bytes) + " 字节"};
}

// The longest JSON form of a string of `n` bytes: every byte escaped as
// \u00XX, plus the quotes.
std::size_t longest_json_string(std::size_t n) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  return n > (kMax - 2) / 6 ? kMax : n * 6 + 2;
}

// A page's JSON text; a string cut inside a surrogate pair (a lone
// surrogate) reads with U+FFFD in its place rather than failing the answer.
base::Result<base::json::Value> parse_page_json(std::string_view text) {
  auto parsed = base::json::parse(text, base::json::Repeats::last_wins);
  if (parsed) return parsed;
  if (auto mended = base::json::replace_lone_surrogates(text)) {
    return base::json::parse(*mended, base::json::Repeats::last_wins);
  }
  return parsed;
}

base::Result<base::json::Value> evaluate(const desktop::WebViewRef& view, std::string_view script,
                                         std::size_t max_answer_bytes, bool measured_in_page);

}  // namespace

base::Result<base::json::Value> read_answer(std::string_view text, std::size_t max_answer_bytes) {
  // A JSON string is measured by its content, anything else by its JSON
  // text; both before the measured text is parsed. An escaped string can be
  // told too large before its outer quoting is undone.
  const bool quoted = !text.empty() && text.front() == '"';
  const std::size_t outer_bound = quoted ? longest_json_string(max_answer_bytes) : max_answer_bytes;
  if (text.size() > outer_bound) return base::fail(too_large(max_answer_bytes));
  auto outer = parse_page_json(text);
  if (!outer) return base::fail("WebView2 返回值不是 JSON：" + first_chars(text, 120));
  if (!outer->is_string()) return std::move(*outer);
  if (outer->get<std::string>().size() > max_answer_bytes)
    return base::fail(too_large(max_answer_bytes));
  auto inner = parse_page_json(outer->get<std::string>());
  if (!inner) return base::fail("WebView2 内层返回值不是 JSON");
  return std::move(*inner);
}

base::Result<base::json::Value> evaluate_webview_json(const desktop::WebViewRef& view,
                                                      std::string_view script) {
  return evaluate(view, script, kPageAnswerBytes, false);
}

base::Result<base::json::Value> evaluate_webview_json(const desktop::WebViewRef& view,
                                                      std::string_view expression,
                                                      std::size_t max_answer_bytes) {
  return evaluate(view, expression, max_answer_bytes, true);
}

namespace {

base::Result<base::json::Value> evaluate(const desktop::WebViewRef& view, std::string_view script,
                                         std::size_t max_answer_bytes, bool measured_in_page) {
  if (auto st = keep_webview_running(view); !st) return base::fail(st.error());
  auto slot = std::make_shared<AnswerSlot>();
  auto [promise, future] = os::one_shot<RawAnswer>();
  slot->sender.emplace(std::move(promise));
  slot->measured_in_page = measured_in_page;
  std::string code =
      measured_in_page ? measured_script(script, max_answer_bytes) : std::string(script);
  bool queued = desktop::post([view, slot, code = std::move(code)]() mutable {
    WebKitWebView* v = view->impl().view_ref();
    if (!v) {
      std::lock_guard lock(slot->mutex);
      slot->sender.reset();
      return;
    }
    webkit_web_view_evaluate_javascript(v, code.c_str(), static_cast<gssize>(code.size()), nullptr,
                                        nullptr, nullptr, evaluated,
                                        new std::shared_ptr<AnswerSlot>(slot));
    g_object_unref(v);
  });
  if (!queued) return base::fail(desktop::kLoopGone);
  auto answer = future.get_for(kAnswerWait);
  if (!answer) {
    if (answer.error() == os::FutureError::timed_out) return base::fail("WebView2 页面响应超时");
    return base::fail("WebView2 页面回调已关闭");
  }
  if (answer->oversized) return base::fail(too_large(max_answer_bytes));
  return read_answer(answer->text, max_answer_bytes);
}

}  // namespace

void apply_mute(const desktop::WebViewRef& view, bool muted) {
  if (WebKitWebView* v = view->impl().view_ref()) {
    webkit_web_view_set_is_muted(v, muted);
    g_object_unref(v);
  }
}

base::Status set_window_flag(const desktop::WebViewRef& view, bool muted) {
  bool queued = desktop::post([view, muted] { apply_mute(view, muted); });
  if (!queued) return base::fail(desktop::kLoopGone);
  return {};
}

namespace {
gboolean refuse_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                     gpointer) {
  return TRUE;
}
}  // namespace

base::Status disable_context_menu(const desktop::WebViewRef& view) {
  bool queued = desktop::post([view] {
    if (WebKitWebView* v = view->impl().view_ref()) {
      g_signal_connect(v, "context-menu", G_CALLBACK(refuse_menu), nullptr);
      g_object_unref(v);
    }
  });
  if (!queued) return base::fail(desktop::kLoopGone);
  return {};
}

}  // namespace plumacast::desktop
