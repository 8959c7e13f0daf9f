// Which hosts count as this machine or the user's own network: every way of
// writing such an address, and names by what a hosts file makes of them.

#include "plumacast/resolve/local_host.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../support/temp_dir.hpp"
#include "plumacast/resolve/host_lookup.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve::net {
namespace {

// The host as an address of a reply reaches the rule: through the parser.
std::string host_of(const std::string& address) {
  auto parsed = url::Url::parse(address);
  EXPECT_TRUE(parsed && parsed->host()) << address;
  return parsed && parsed->host() ? std::string(*parsed->host()) : std::string();
}

TEST(LocalHost, EverySpellingOfALocalAddress) {
  struct Case {
    std::string address;
    bool local;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1/", true},
      {"http://2130706433/", true},     // decimal
      {"http://0177.0.0.1/", true},     // octal
      {"http://0x7f.1/", true},         // hex, short
      {"http://0x7f000001/", true},     // hex, whole
      {"http://10.1/", true},           // 10.0.0.1
      {"http://0xc0.0xa8.1.1/", true},  // 192.168.1.1
      {"http://0/", true},              // 0.0.0.0
      {"http://[::]/", true},
      {"http://[::1]/", true},
      {"http://[::127.0.0.1]/", true},       // IPv4-compatible
      {"http://[::ffff:127.0.0.1]/", true},  // IPv4-mapped
      {"http://[::ffff:7f00:1]/", true},
      {"http://[64:ff9b::7f00:1]/", true},  // NAT64
      {"http://[64:ff9b::192.168.0.9]/", true},
      {"http://[64:ff9b::a9fe:1]/", true},  // 169.254.0.1
      {"http://[fd00::1]/", true},
      {"http://[fe80::1]/", true},
      {"http://LocalHost./", true},
      {"http://cam.local/", true},
      {"http://a.localhost/", true},
      {"http://0.1.2.3/", true},     // "this network"
      {"http://100.64.0.1/", true},  // shared address space (carrier-grade NAT)
      {"http://100.127.255.254/", true},
      {"http://198.18.0.1/", true},  // benchmarking, handed out by local DNS tricks
      {"http://198.19.255.255/", true},
      {"http://224.0.0.1/", true},  // multicast
      {"http://239.255.255.250/", true},
      {"http://240.0.0.1/", true},        // reserved
      {"http://255.255.255.255/", true},  // broadcast
      {"http://[ff02::1]/", true},        // IPv6 multicast
      {"http://[fec0::1]/", true},        // old site-local
      {"http://[64:ff9b:1::a]/", true},   // local-use NAT64, any layout
      {"http://[64:ff9b:1:ffff::808:808]/", true},
      {"http://[2002:7f00:1::1]/", true},   // 6to4 of 127.0.0.1
      {"http://[2002:c0a8:101::]/", true},  // 6to4 of 192.168.1.1
      {"http://8.8.8.8/", false},
      {"http://100.63.255.255/", false},
      {"http://100.128.0.1/", false},
      {"http://198.17.255.255/", false},
      {"http://198.20.0.1/", false},
      {"http://223.255.255.255/", false},
      {"http://[2002:808:808::1]/", false},  // 6to4 of a public address
      {"http://[64:ff9b:2::1]/", false},
      {"http://[::8.8.8.8]/", false},
      {"http://[64:ff9b::808:808]/", false},
      {"http://[2001:db8::1]/", false},
      {"http://[::ffff:8.8.8.8]/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_network_host(host_of(c.address)), c.local) << c.address;
    EXPECT_EQ(resolves_to_local_network(host_of(c.address)), c.local) << c.address;
  }
}

class NamedHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(hosts()) << "# a comment line\n"
                              "127.0.0.1 vm   VM-Alias  # this machine\n"
                              "10.0.0.7 nas\n"
                              "203.0.113.5 cdn.example.test mixed.example.test\n"
                              "fe80::2 mixed.example.test\n"
                              "203.0.113.6 public.example.test\n"
                              "2001:db8::6 public.example.test\n"
                              "::ffff:192.168.1.1 router6\n"
                              "64:ff9b::7f00:1 nat64-home\n";
    set_host_lookup(hosts_file_lookup(hosts()));
  }
  void TearDown() override { set_host_lookup(nullptr); }
  std::filesystem::path hosts() const { return dir_.path() / "hosts"; }
  test_support::TempDir dir_{"plumacast-hosts"};
};

TEST_F(NamedHosts, ANameIsAsLocalAsAnyOfItsAddresses) {
  struct Case {
    std::string host;
    bool local;
  };
  const std::vector<Case> cases = {
      {"vm", true},
      {"vm-alias", true},
      {"VM.", true},
      {"nas", true},
      {"mixed.example.test", true},
      {"router6", true},
      {"nat64-home", true},
      {"cdn.example.test", false},
      {"public.example.test", false},
      {"unknown.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolves_to_local_network(c.host), c.local) << c.host;
    EXPECT_EQ(is_refused_resolved_stream_host(c.host), c.local) << c.host;
    // Where no connection guard stands, a name without an answer is refused
    // too: nothing says it is not this machine.
    EXPECT_EQ(is_refused_unguarded_stream_host(c.host), c.local || c.host == "unknown.test")
        << c.host;
    // Written out, only the literal rule speaks.
    EXPECT_FALSE(is_local_network_host(c.host)) << c.host;
  }
}

TEST_F(NamedHosts, TheHostsFileAnswersWithEveryAddressOfAName) {
  auto both = lookup_host("mixed.example.test");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_FALSE((*both)[0].v6);
  EXPECT_TRUE((*both)[1].v6);
  EXPECT_FALSE(lookup_host("unknown.test"));
  // An address needs no file.
  auto literal = lookup_host("192.0.2.1");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->front().bytes[0], 192);
}

}  // namespace
}  // namespace plumacast::resolve::net
