/*
 * Turns the JSON arguments of one invocation into typed C++ values and words the error texts for
 * calls that fail. A typed reader picks plain for a required key or maybe for an optional one;
 * both find the value through lookup and convert it with read_into. A failure at either step comes
 * back as an error naming the key and the command. The window checks at the end are separate: they
 * look only at the invocation's window label.
 */
#include "plumacast/app/dispatcher.hpp"

#include <fmt/format.h>

#include "plumacast/base/text.hpp"

namespace plumacast::app {

std::string state_not_managed_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before "
      "using this command",
      command);
}

// An empty reason drops the colon as well. Exception text may hold invalid UTF-8, so it goes
// through lossy_utf8 before it joins the message.
std::string body_exception_text(std::string_view command, std::string_view what) {
  if (what.empty()) return fmt::format("命令 {} 执行时发生内部错误", command);
  return fmt::format("命令 {} 执行时发生内部错误：{}", command, base::text::lossy_utf8(what));
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

base::Error Args::type_error(std::string_view key, std::string_view message) const {
  return {fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.name, message)};
}

// Has three outcomes: an error, a pointer to the value, or a successful null pointer, which only
// an optional key can give. The pointer refers into inv_.args, so it must not outlive that JSON.
base::Result<const base::json::Value*> Args::lookup(std::string_view key, bool optional) const {
  if (inv_.bytes_payload) {
    return base::fail(type_error(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         inv_.name, key)));
  }
  // Arguments that are not an object count as having no keys, so a required key is reported
  // missing and an optional one is absent.
  const base::json::Value* found = nullptr;
  if (inv_.args.is_object()) {
    auto it = inv_.args.find(std::string(key));
    if (it != inv_.args.end()) found = &*it;
  }
  // With {"id": null}, an optional id is absent, while a required id is returned as a JSON null
  // and read_into decides whether it fits the type.
  if (found == nullptr || (optional && found->is_null())) {
    if (optional) return static_cast<const base::json::Value*>(nullptr);
    if (found == nullptr) {
      return base::fail(
          type_error(key, fmt::format("command {} missing required key {}", inv_.name, key)));
    }
  }
  return found;
}

template <class T>
base::Result<T> Args::plain(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return std::unexpected(v.error());
  T out{};
  if (auto st = base::json::read_into(out, **v); !st)
    return base::fail(type_error(key, st.error().message));
  return out;
}

// Absent or null gives an empty optional, but a present value that fails to convert is still an
// error.
template <class T>
base::Result<std::optional<T>> Args::maybe(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return std::unexpected(v.error());
  // Must come before the double dereference below, since success can carry a null pointer here.
  if (*v == nullptr) return std::optional<T>{};
  T out{};
  if (auto st = base::json::read_into(out, **v); !st)
    return base::fail(type_error(key, st.error().message));
  return std::optional<T>(std::move(out));
}

base::Result<std::string> Args::text(std::string_view key) const {
  return plain<std::string>(key);
}
base::Result<bool> Args::boolean(std::string_view key) const {
  return plain<bool>(key);
}
base::Result<std::uint32_t> Args::u32(std::string_view key) const {
  return plain<std::uint32_t>(key);
}
base::Result<std::uint64_t> Args::u64(std::string_view key) const {
  return plain<std::uint64_t>(key);
}
base::Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  return maybe<std::string>(key);
}
base::Result<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
  return maybe<std::uint64_t>(key);
}
base::Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  return plain<std::vector<std::string>>(key);
}
base::Result<std::vector<std::uint8_t>> Args::u8_list(std::string_view key) const {
  return plain<std::vector<std::uint8_t>>(key);
}

// The label must equal "main" exactly, including case; otherwise the refusal is returned as the
// whole error text.
base::Status ensure_main_window(const Invocation& inv, std::string_view refusal) {
  if (inv.window == "main") return {};
  return base::fail(std::string(refusal));
}

base::Status ensure_main_window_tiktok(const Invocation& inv) {
  return ensure_main_window(inv, "TK 登录只允许由主界面本人操作");
}
base::Status ensure_main_window_bigo(const Invocation& inv) {
  return ensure_main_window(inv, "BIGO 登录只允许由主界面操作");
}
base::Status ensure_main_window_taobao(const Invocation& inv) {
  return ensure_main_window(inv, "淘宝登录只允许由主界面操作");
}
base::Status ensure_main_window_wechat_watch(const Invocation& inv) {
  return ensure_main_window(inv, "视频号值守只允许从主界面操作");
}
base::Status ensure_main_window_kuaishou(const Invocation& inv) {
  return ensure_main_window(inv, "快手验证只允许由主界面本人操作");
}

}  // namespace plumacast::app
