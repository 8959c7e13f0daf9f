#pragma once
// Stream addresses come from platform replies: a reply must not be able to
// point a recording or a probe at this machine or at the user's own network.

#include <chrono>
#include <string_view>

#include "plumacast/resolve/host_lookup.hpp"

namespace plumacast::resolve::net {

// True for a host, as the URL parser serialises it ("0x7f.1" is already
// "127.0.0.1", IPv6 hosts are bracketed), that names this machine, an
// unspecified address, a private, shared (100.64.0.0/10), benchmarking
// (198.18.0.0/15) or link-local network, multicast, the reserved block and
// broadcast, or a ".local" name; the IPv6 forms that carry such an IPv4
// address (IPv4-mapped, the old IPv4-compatible "::127.0.0.1", the NAT64
// prefix 64:ff9b::/96, 6to4) included, and the local-use NAT64 prefix
// 64:ff9b:1::/48 whole. The one table both the checks of an address and the
// checks of a connection (stream_guard.hpp) read.
bool is_local_network_host(std::string_view host);
bool is_local_network_address(const HostAddress& address);
// As is_local_network_address; test builds' 127.0.0.1 passes when
// `test_loopback` is set (see is_refused_stream_host).
bool is_refused_stream_address(const HostAddress& address, bool test_loopback);
// Whether this run lets 127.0.0.1 streams through (test builds only).
bool test_loopback_streams_allowed();

// How long a stream host's lookup may take before it counts as unanswered.
inline constexpr std::chrono::seconds kStreamLookupLimit{5};

// As above, and for a name also each address it resolves to (`lookup_host`):
// one local address is enough. A name without an answer is not refused on
// that ground; whoever connects to it finds nothing either.
bool resolves_to_local_network(std::string_view host);

// The refusal a stream address of a platform's reply meets: such a host, as
// above. Test builds let 127.0.0.1 through when PLUMACAST_TEST_LOOPBACK_STREAMS
// is 1, so a recording test can serve its stream from this machine.
bool is_refused_stream_host(std::string_view host);
// The same refusal after looking the host up, for stream addresses that come
// from outside (the helper's answer); the test builds' 127.0.0.1 passes here
// too, written out or resolved. A name without an answer (within
// kStreamLookupLimit) passes here: an http(s) stream is opened through the
// connection guard (stream_guard.hpp), which refuses it when it connects.
bool is_refused_resolved_stream_host(std::string_view host);
// As above for a stream no connection guard stands in front of (rtmp,
// rtsp): a name without an answer is refused, as nothing known about it says
// it is not this machine.
bool is_refused_unguarded_stream_host(std::string_view host);

// What a check answers when every stream address it was given named such a
// host: the room is taken as not live rather than recorded from there.
inline constexpr std::string_view kLocalStreamRefused = "直播源地址指向本机或局域网，已拒绝使用";

}  // namespace plumacast::resolve::net
