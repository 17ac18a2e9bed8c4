// The headband's protocol vocabulary as the host sees it: the GATT identifiers, the
// command table (name -> command bytes, built from upper-case hex the way
// binascii.unhexlify reads it) and the frames the host writes to the command
// characteristic. Frames are the command bytes immediately followed by the parameter
// bytes: no length field, checksum or terminator.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::link {

using Bytes = std::vector<std::uint8_t>;

struct GattId {
    std::string_view attribute;  // class attribute name of the link class
    std::string_view uuid;       // lower-case UUID text
};

// The ten identifiers, in declaration order: command service, command (write),
// response (notify), an unused handle characteristic, stream service, then the
// EEG, IMU, PPG, heart-rate and SpO2 streams.
inline constexpr std::array<GattId, 10> gatt_ids = {{
    {"BLE_CMD_SERVICE_UUID", "51580100-0000-ffff-ff54-4f4c56414e45"},
    {"BLE_CMD_RX_CHAR_UUID", "51580101-0000-ffff-ff54-4f4c56414e45"},
    {"BLE_CMD_RES_CHAR_UUID", "51580102-0000-ffff-ff54-4f4c56414e45"},
    {"BLE_EER_HDL_CHAR_UUID", "51580103-0000-ffff-ff54-4f4c56414e45"},
    {"BLE_STREAM_SERVICE_UUID", "51580200-0000-ffff-ff54-4f4c56414e45"},
    {"BLE_EEG_STREAM_CHAR_UUID", "51580201-0000-ffff-ff54-4f4c56414e45"},
    {"BLE_IMU_STREAM_CHAR_UUID", "51580202-0000-ffff-ff54-4f4c56414e45"},
    {"BLE_PPG_STREAM_CHAR_UUID", "51580203-0000-ffff-ff54-4f4c56414e45"},
    {"BLE_HR_STREAM_CHAR_UUID", "51580204-0000-ffff-ff54-4f4c56414e45"},
    {"BLE_SPO2_STREAM_CHAR_UUID", "51580205-0000-ffff-ff54-4f4c56414e45"},
}};

// Looks an identifier up by its attribute name; throws std::out_of_range when unknown.
std::string_view gatt_uuid(std::string_view attribute);

// The characteristics a link uses: the command characteristic it writes to, then the
// six it subscribes to, in subscription order (response, EEG, IMU, PPG, HR, SpO2).
inline constexpr std::array<std::string_view, 7> used_characteristics = {
    "BLE_CMD_RX_CHAR_UUID",     "BLE_CMD_RES_CHAR_UUID",    "BLE_EEG_STREAM_CHAR_UUID",
    "BLE_IMU_STREAM_CHAR_UUID", "BLE_PPG_STREAM_CHAR_UUID", "BLE_HR_STREAM_CHAR_UUID",
    "BLE_SPO2_STREAM_CHAR_UUID"};

// How long one scan for advertising devices listens, in seconds (the BLE library's default).
inline constexpr double scan_seconds = 5.0;

struct CommandEntry {
    std::string_view name;
    std::string_view hex;  // upper-case hex text as written in the table
};

// The table as written: 55 entries, one name written twice (the later code wins).
extern const std::array<CommandEntry, 55> command_entries;

struct Command {
    std::string name;
    Bytes bytes;
};

// The table as a dictionary built from `command_entries` would hold it: a repeated name
// keeps the place of its first entry and takes the bytes of its last.
std::vector<Command> command_table();

// binascii.unhexlify: two hex digits per byte, either case. Throws zyvra::ValueError on
// an odd length or a non-hex digit.
Bytes unhexlify(std::string_view hex);

// Lower-case hex, two digits per byte, ':' between bytes ("01:0a:ff"; "" for no bytes).
std::string hex_print(std::span<const std::uint8_t> data);

// Bytes of one named command; throws zyvra::KeyError when the name is not in the table.
Bytes command_bytes(std::string_view name);

// Frames written by the link.
Bytes frame_get_firmware_version();  // 01
Bytes frame_prompt_volume();         // 36 00
Bytes frame_on_connected();          // 0E 00
Bytes frame_stream_start();          // 03 FF 01
Bytes frame_stream_stop();           // 03 FF 00
Bytes frame_stimulation_on();        // 0E 02
Bytes frame_stimulation_off();       // 0E 03

// 07 followed by the host's Unix time in whole seconds (fraction dropped, toward zero),
// four bytes, most significant first. A time that does not fit four unsigned bytes
// throws zyvra::OverflowError with the message int.to_bytes gives; NaN throws
// zyvra::ValueError.
Bytes frame_time_sync(double unix_time);

// Whether a response notification is the firmware-version reply (starts 01 00); its text
// is then the bytes from the third on.
bool is_firmware_version_response(std::span<const std::uint8_t> data);

// UTF-8 text of the bytes, each malformed sequence shown as U+FFFD (the "replace" error
// handler of bytes.decode), so any firmware text can be printed.
std::string utf8_replace(std::span<const std::uint8_t> data);

}  // namespace zyvra::link
