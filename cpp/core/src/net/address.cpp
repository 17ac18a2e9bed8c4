/*
 * Decides whether a scheme and host may carry a secret: https with a host, or http to the local
 * machine. The host is compared with "localhost" and then parsed as IPv4 and IPv6 text, with no
 * name lookup. Parsing helpers return an empty optional on malformed text, which the callers turn
 * into false.
 */
#include "zyvra/net/address.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace zyvra::net {

namespace {

// A decimal part of a dotted quad: 1 to 3 digits, at most 255.
std::optional<unsigned> octet(std::string_view s) {
    // The length limit also bounds v to 999, so the sum cannot overflow.
    if (s.empty() || s.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 255) return std::nullopt;
    return v;
}

// Empty parts are kept: "1..2" gives "1", "" and "2". The octet and group parsers reject an empty
// part, so doubled or trailing separators fail there.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                     : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

bool is_loopback_v4(std::string_view host) {
    const auto parts = split(host, '.');
    if (parts.size() != 4) return false;
    std::array<unsigned, 4> v{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto o = octet(parts[i]);
        if (!o) return false;
        v[i] = *o;
    }
    // The first octet decides alone, since the whole 127 block is loopback.
    return v[0] == 127;
}

// A group of an IPv6 address: 1 to 4 hexadecimal digits.
std::optional<unsigned> group(std::string_view s) {
    if (s.empty() || s.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = unsigned(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = unsigned(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = unsigned(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        v = v * 16 + d;
    }
    return v;
}

// The groups of one side of "::" (empty text: no groups).
std::optional<std::vector<unsigned>> groups(std::string_view s) {
    std::vector<unsigned> out;
    // Without this return, split would give one empty part and group would reject it, so "::1"
    // would fail.
    if (s.empty()) return out;
    for (auto part : split(s, ':')) {
        const auto g = group(part);
        if (!g) return std::nullopt;
        out.push_back(*g);
    }
    return out;
}

bool is_loopback_v6(std::string_view host) {
    std::vector<unsigned> all;
    const std::size_t gap = host.find("::");
    if (gap == std::string_view::npos) {
        const auto g = groups(host);
        if (!g || g->size() != 8) return false;
        all = *g;
    } else {
        // Searching from gap + 1 also catches three colons in a row, where two pairs overlap.
        if (host.find("::", gap + 1) != std::string_view::npos) return false;
        const auto head = groups(host.substr(0, gap));
        const auto tail = groups(host.substr(gap + 2));
        // The gap stands for at least one group, so at most 7 may be written out. This also keeps
        // the resize below from cutting into head.
        if (!head || !tail || head->size() + tail->size() > 7) return false;
        all = *head;
        // For "::1" this makes seven zeros, and the tail then adds the 1.
        all.resize(8 - tail->size(), 0);
        all.insert(all.end(), tail->begin(), tail->end());
    }
    for (std::size_t i = 0; i < 7; ++i) {
        if (all[i] != 0) return false;
    }
    // Both branches leave exactly 8 groups, so index 7 exists.
    return all[7] == 1;
}

}  // namespace

// The host must come without brackets or port, and "localhost" in lower case, or the answer is
// false.
bool is_loopback_host(std::string_view host) {
    return host == "localhost" || is_loopback_v4(host) || is_loopback_v6(host);
}

bool may_carry_secret(std::string_view scheme, std::string_view host) {
    // The scheme comparison is case-sensitive, and a scheme other than these two gives false.
    if (scheme == "https") return !host.empty();
    return scheme == "http" && is_loopback_host(host);
}

}  // namespace zyvra::net
