#include <zyvra/link/packets.hpp>

#include <algorithm>
#include <stdexcept>

namespace zyvra::link {

namespace {

inline std::uint32_t be_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline std::int64_t be_s24(const std::uint8_t* p) {
    const std::int32_t u = (std::int32_t{p[0]} << 16) | (std::int32_t{p[1]} << 8) | p[2];
    return (u & 0x800000) ? std::int64_t{u} - 0x1000000 : std::int64_t{u};
}

inline std::int16_t be_s16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
}

// A slot that lies wholly or partly past the end reads the bytes that are there as the
// high bytes of a shorter big-endian number (so its tag is 0).
inline std::uint32_t be_u24_clipped(PacketView packet, std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t at = offset + k;
        if (at >= packet.size()) break;
        v = (v << 8) | packet[at];
    }
    return v;
}

}  // namespace

Reject decode_eeg(PacketView packet, long n_channels, EegHead& head,
                  std::span<std::int64_t, eeg_samples * eeg_channels> out) {
    if (packet.size() != eeg_packet_size) return Reject::kLength;
    if (n_channels != static_cast<long>(eeg_channels) || packet[1] != n_channels)
        return Reject::kChannelCount;
    const std::uint8_t* p = packet.data();
    head.sequence = p[0];
    head.timestamp = be_u32(p + 2);
    for (std::size_t c = 0; c < eeg_channels; ++c) out[c] = be_s24(p + 6 + 3 * c);
    for (std::size_t k = 1; k < eeg_samples; ++k) {
        const std::uint8_t* rec = p + 24 + 19 * (k - 1) + 1;  // past the record's lead byte
        std::int64_t* row = out.data() + k * eeg_channels;
        for (std::size_t c = 0; c < eeg_channels; ++c) row[c] = be_s24(rec + 3 * c);
    }
    return Reject::kNone;
}

Reject decode_imu(PacketView packet, long n_axes, double scale, std::uint32_t& timestamp,
                  std::span<double, imu_samples * imu_axes> out) {
    if (packet.size() != imu_packet_size) return Reject::kLength;
    if (n_axes != static_cast<long>(imu_axes)) return Reject::kChannelCount;
    const std::uint8_t* p = packet.data();
    timestamp = be_u32(p);
    for (std::size_t i = 0; i < imu_samples * imu_axes; ++i)
        out[i] = static_cast<double>(be_s16(p + 4 + 2 * i)) * scale;
    return Reject::kNone;
}

namespace {

// Slot j of sample 0 starts at 4 + 3j, so from slot 39 on every slot lies past the end of
// even a 121-byte packet (and reads as tag 0): more slots per sample add nothing.
std::size_t ppg_slots(long n_slots) {
    return n_slots > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n_slots), 39) : 0;
}

}  // namespace

std::size_t ppg_capacity(long n_slots) { return 13 * ppg_slots(n_slots); }

Reject decode_ppg(PacketView packet, long n_slots, std::uint32_t& timestamp, std::size_t& rows,
                  std::span<std::int64_t> out) {
    std::size_t samples;
    if (packet.size() == ppg_packet_size_13)
        samples = 13;
    else if (packet.size() == ppg_packet_size_12)
        samples = 12;
    else
        return Reject::kLength;
    timestamp = be_u32(packet.data());
    const std::size_t slots = ppg_slots(n_slots);
    // Values are gathered per colour first: a colour's r-th value lands in row r.
    std::size_t count[ppg_colours] = {0, 0, 0};
    const std::size_t cap = samples * slots;
    if (out.size() < cap * ppg_colours) throw std::length_error("PPG output too small");
    for (std::size_t s = 0; s < samples; ++s) {
        for (std::size_t j = 0; j < slots; ++j) {
            const std::uint32_t slot = be_u24_clipped(packet, 4 + 9 * s + 3 * j);
            const std::uint32_t tag = slot >> 19;
            if (tag < 1 || tag > 3) continue;
            const std::size_t colour = tag - 1;
            out[count[colour] * ppg_colours + colour] = slot & 0x7FFFF;
            ++count[colour];
        }
    }
    if (count[0] != count[1] || count[1] != count[2]) return Reject::kRaggedColours;
    rows = count[0];
    return Reject::kNone;
}

Reject decode_vital(PacketView packet, Vital& out) {
    if (packet.size() < vital_min_size) return Reject::kLength;
    const std::uint8_t* p = packet.data();
    out.timestamp = be_u32(p);
    out.value = p[5] == 0 ? int{p[4]} : -1;
    out.last = packet.back();
    return Reject::kNone;
}

}  // namespace zyvra::link
