#pragma once
// The key a client address counts under for attempt limits.
//
// One IPv4 address is one client. One IPv6 address is not: a single subscriber is
// routinely given a /64 and can pick any address in it, so IPv6 clients are counted
// by their /64 ("2001:db8:1:2::/64"). An IPv4-mapped IPv6 address (::ffff:a.b.c.d,
// what a dual-stack socket reports for an IPv4 client) is that IPv4 address. Both
// forms are printed canonically, so every spelling of one address is one key.
// Anything that is not an address (a proxy's "unknown") is its own key, as given.

#include <string>
#include <string_view>

namespace velmor::server {

std::string addressAttemptKey(std::string_view address);

} // namespace velmor::server
