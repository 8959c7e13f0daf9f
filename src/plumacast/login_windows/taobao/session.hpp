#pragma once
// The Taobao checks with the user's Taobao login: the fetch mode and its
// currency come from the login state, and a session fetch lets the live
// page, loaded in a window on the official window's profile, ask for its
// own live detail.

#include <memory>
#include <string_view>

#include "plumacast/core/core_state.hpp"
#include "plumacast/sites/taobao/page.hpp"
#include "plumacast/sites/taobao/taobao.hpp"

namespace plumacast::login_windows::taobao {

inline constexpr std::string_view kWindowBusyText = "淘宝官方窗口正在使用中，请稍后重试（TB_BUSY）";
inline constexpr std::string_view kSessionWindowTitle = "淘宝会话检测";

class SessionCheckServices final : public sites::taobao::CheckServices {
 public:
  explicit SessionCheckServices(std::weak_ptr<core::CoreState> core,
                                sites::taobao::PageTimings timings = {})
      : core_(std::move(core)), timings_(timings) {}

  base::Result<sites::taobao::FetchMode> fetch_mode(const model::Settings& settings) override;
  base::Result<bool> mode_unchanged(const sites::taobao::FetchMode& mode,
                                    const model::Settings& settings) override;
  sites::taobao::CheckOutcome session_fetch(const resolve::ResolveHost& app,
                                            const model::Room& room,
                                            const model::Settings& settings,
                                            const sites::taobao::FetchMode& mode,
                                            std::stop_token stop) override;

 private:
  std::weak_ptr<core::CoreState> core_;
  sites::taobao::PageTimings timings_;
};

// Makes the Taobao checks use the login (for the life of the process).
void install_session_checks(std::weak_ptr<core::CoreState> core);

}  // namespace plumacast::login_windows::taobao
