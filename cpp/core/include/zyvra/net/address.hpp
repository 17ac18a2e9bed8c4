// Where the service link may send what it sends: an access token travels only encrypted
// (https), or in plain http to this machine's own loopback interface, where a local
// stand-in of the service (or a test server) listens and nothing crosses a network. The
// same rule guards the upload address a service hands out, so a forged answer cannot have
// a log file sent in clear to another host.
//
// Hosts are compared as a URL parser gives them: lower case, IPv6 literals without their
// brackets.
#pragma once

#include <string_view>

namespace zyvra::net {

// "localhost", an IPv4 address in 127.0.0.0/8 written as four decimal parts, or the IPv6
// loopback ::1 in any of its spellings (0:0:0:0:0:0:0:1, ::0:1, ...).
bool is_loopback_host(std::string_view host);

// https to any host, or http to a loopback host.
bool may_carry_secret(std::string_view scheme, std::string_view host);

}  // namespace zyvra::net
