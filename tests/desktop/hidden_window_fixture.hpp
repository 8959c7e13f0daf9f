#pragma once
// A test on real hidden windows against pages the loopback TLS fixture
// serves under site host names, reached through a loopback CONNECT proxy
// that lets only those hosts through; every hidden view trusts the
// fixture's certificate while the test runs.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../support/connect_proxy.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tls_platforms.hpp"
#include "gtk_fixture.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "webkit_fixture.hpp"

namespace plumacast::desktop::testing {

template <class Host = HiddenWindowHost>
class HiddenWindowSitesTest : public ::testing::Test {
 protected:
  HiddenWindowSitesTest(const std::vector<std::string>& hosts, std::string_view folder_prefix)
      : hosts_(hosts), sites_(hosts), data_(folder_prefix), host_(data_.path()) {}
  // A derived SetUp calls this first and returns when it skipped or failed.
  void SetUp() override {
    PLUMACAST_REQUIRE_DISPLAY();
    ASSERT_TRUE(sites_.ok());
    trust_in_hidden_windows(sites_.ca_file(), hosts_);
    proxy_ = std::make_unique<test_support::ConnectProxy>(
        std::set<std::string>(hosts_.begin(), hosts_.end()), sites_.port());
  }
  void TearDown() override { set_hidden_view_observer(nullptr); }
  bool set_up_failed() const { return IsSkipped() || HasFatalFailure(); }

  std::vector<std::string> hosts_;
  test_support::TlsPlatforms sites_;
  test_support::TempDir data_;
  Host host_;
  std::unique_ptr<test_support::ConnectProxy> proxy_;
};

}  // namespace plumacast::desktop::testing
