// Decoding of the headband's notification packets into a device timestamp and a block of
// samples (rows = samples in time order, columns = channels). Multi-byte fields are
// big-endian; packets carry no length field, checksum or version, so a packet whose
// length or layout is not the stream's is rejected as a whole rather than read in part:
// a malformed notification never turns into samples.
//
//   EEG  176 bytes: seq u8, channel count u8 (must be 6), timestamp u32, sample 0
//        (6 x s24), then 8 records of a skipped lead byte and 6 x s24.  -> 9 x 6 int64
//   IMU  154 bytes: timestamp u32, 25 samples of x, y, z s16.          -> 25 x 3 double
//        (count x scaling factor)
//   PPG  112 or 121 bytes: timestamp u32, 12 or 13 samples of three u24 slots whose
//        bits 23-19 tag the colour (1 green, 2 infrared, 3 red; others dropped) and
//        bits 18-0 hold the value.  -> rows x 3 int64 (green, infrared, red)
//   HR / SpO2  >= 6 bytes: timestamp u32, value u8, check byte (0 = valid), last byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zyvra::link {

inline constexpr std::size_t eeg_packet_size = 176;
inline constexpr std::size_t eeg_samples = 9;
inline constexpr std::size_t eeg_channels = 6;
inline constexpr std::size_t imu_packet_size = 154;
inline constexpr std::size_t imu_samples = 25;
inline constexpr std::size_t imu_axes = 3;
inline constexpr std::size_t ppg_packet_size_12 = 112;
inline constexpr std::size_t ppg_packet_size_13 = 121;
inline constexpr std::size_t ppg_colours = 3;
inline constexpr std::size_t vital_min_size = 6;

// 9.8 / 256, the default IMU scale (standard gravity over 256 counts).
inline constexpr double imu_default_scale = 9.8 / 256;

using PacketView = std::span<const std::uint8_t>;

struct EegHead {
    std::uint32_t timestamp;
    std::uint8_t sequence;
};

// Why a packet was rejected (kNone: it decoded).
enum class Reject { kNone, kLength, kChannelCount, kRaggedColours };

// Decodes an EEG packet into `out` (9 x 6 values, row-major). Rejects a packet that is
// not exactly 176 bytes, whose head does not announce `n_channels`, or when `n_channels`
// is not the layout's six; `out` is then left untouched.
Reject decode_eeg(PacketView packet, long n_channels, EegHead& head,
                  std::span<std::int64_t, eeg_samples * eeg_channels> out);

// Decodes an IMU packet into `out` (25 x 3, row-major): each signed count times `scale`,
// computed as double(count) * scale. Rejects any length but 154 and an axis count other
// than three.
Reject decode_imu(PacketView packet, long n_axes, double scale, std::uint32_t& timestamp,
                  std::span<double, imu_samples * imu_axes> out);

// Decodes a PPG packet: 13 samples when it is 121 bytes long, 12 when it is 112; any
// other length is rejected. `n_slots` slots are read per sample (slot j of sample s at
// 4 + 9s + 3j; a slot lying past the end reads as tag 0 and is dropped). Kept values go,
// by tag, to their colour; the block's row r holds the r-th kept value of each colour.
// When the colours kept different numbers of values no block can be formed and the
// packet is rejected (kRaggedColours). `rows` receives the row count and `out` the block
// (rows x 3, row-major); `out` must hold 3 x ppg_capacity(n_slots) values at least.
Reject decode_ppg(PacketView packet, long n_slots, std::uint32_t& timestamp, std::size_t& rows,
                  std::span<std::int64_t> out);

// Upper bound of the values a PPG packet can keep for a given slot count per sample.
std::size_t ppg_capacity(long n_slots);

struct Vital {
    std::uint32_t timestamp;
    int value;  // 0..255, or -1 when the check byte marks it invalid
    int last;   // the packet's last byte
};

// Decodes a heart-rate or SpO2 packet (any length from six bytes on). A packet too short
// to hold the check byte is rejected (kLength) and `out` left untouched.
Reject decode_vital(PacketView packet, Vital& out);

}  // namespace zyvra::link
