/*
 * Builds command frames for a Bluetooth LE link and turns received bytes into text. Command codes
 * are kept as hexadecimal text and converted by unhexlify on each lookup, either for the whole
 * table or for one name. The frame functions look up a code by name and append any parameter bytes
 * after it. The remaining functions recognise a version response, print bytes as hex, and decode
 * UTF-8 with replacement characters.
 */
#include <zyvra/core/errors.hpp>
#include <zyvra/core/numbers.hpp>
#include <zyvra/link/gatt.hpp>

#include <cmath>
#include <stdexcept>

namespace zyvra::link {

// Order matters: BLE_CMD_TEST_GET_MUSIC_LIST stands twice, and the later A4 is the code that
// lookups return. Codes are not unique either, since 0C belongs to two names, so a code cannot be
// mapped back to one name. A code may be longer than one byte, as 0E02 is.
const std::array<CommandEntry, 55> command_entries = {{
    {"BLE_CMD_GET_FW_VER", "01"},
    {"BLE_CMD_GET_BATTERY_LEVEL", "02"},
    {"BLE_CMD_DATA_STREAM_CTRL", "03"},
    {"BLE_CMD_SOFT_RESET", "05"},
    {"BLE_CMD_GET_SERIAL_NUMBER", "06"},
    {"BLE_CMD_TIME_SYNC", "07"},
    {"BLE_CMD_SET_DEVICE_NAME", "08"},
    {"BLE_CMD_GET_DEVICE_NAME", "09"},
    {"BLE_CMD_GET_UNIX_TIME", "0B"},
    {"BLE_CMD_GET_DEVICE_ID", "0C"},
    {"BLE_CMD_GET_FILE_LIST", "10"},
    {"BLE_CMD_FILE_TRANSFER_INIT", "11"},
    {"BLE_CMD_GET_FILE_DATA", "12"},
    {"BLE_CMD_SEG_CRC_CHECK", "13"},
    {"BLE_CMD_FILE_CRC_CHECK", "14"},
    {"BLE_CMD_FILE_TRANSFER_DEINIT", "15"},
    {"BLE_CMD_FDL_INIT", "20"},
    {"BLE_CMD_FDL_SEG_CRC", "21"},
    {"BLE_CMD_FDL_DATA", "22"},
    {"BLE_CMD_FDL_FILE_CRC", "23"},
    {"BLE_CMD_FDL_DEINIT", "24"},
    {"BLE_CMD_TEST_FORMAT_EXFLASH", "A0"},
    {"BLE_CMD_TEST_GET_VOICE_LIST", "A2"},
    {"BLE_CMD_TEST_GET_MUSIC_LIST", "AD"},
    {"BLE_CMD_TEST_GET_MUSIC_LIST", "A4"},
    {"BLE_CMD_TEST_SET_MUSIC_VOLUME", "AF"},
    {"BLE_CMD_TEST_START_TEST_SESSION", "A8"},
    {"BLE_CMD_TEST_STOP_TEST_SESSION", "A9"},
    {"BLE_CMD_TEST_AUDIO_STI_CTRL", "AA"},
    {"BLE_CMD_TEST_DATA_COLLECTION_CTRL", "AC"},
    {"BLE_CMD_TEST_GET_STI_STATE", "B0"},
    {"BLE_CMD_TEST_STOP_AUDIO", "0C"},
    {"BLE_CMD_ALARM_GET_SOUND_LIST", "B2"},
    {"BLE_CMD_ALARM_SEL_SOUND_TO_PLAY", "B3"},
    {"BLE_CMD_ALARM_SET_TIME_WAKEUP", "B4"},
    {"BLE_CMD_ALARM_REVIEW_AUDIO", "B5"},
    {"BLE_CMD_ALARM_SET_VOLUME", "B6"},
    {"BLE_CMD_START_GUIDE_VOICE", "D0"},
    {"BLE_CMD_STOP_GUIDE_VOICE", "D1"},
    {"BLE_CMD_EN_HW_LOG", "C1"},
    {"BLE_CMD_SET_CONTENT_SWITCHING", "C2"},
    {"BLE_CMD_CHECK_AUDIO_STATUS", "C3"},
    {"BLE_CMD_BACK_TO_SLEEP", "C4"},
    {"BLE_CMD_CHECK_AUDIO_CONTENT", "C5"},
    {"BLE_CMD_SET_VOICE_SWITCHING", "C6"},
    {"BLE_CMD_START_MIC_RECORD", "D3"},
    {"BLE_CMD_STOP_MIC_RECORD", "D4"},
    {"BLE_CMD_START_NOTIFY_DATA", "E0"},
    {"BLE_CMD_SET_AFE_COLLECTION_CHANNEL", "E1"},
    {"BLE_CMD_DEEP_SLEEP_STIMULATION", "E2"},
    {"BLE_CMD_ON_STIMULATION", "0E02"},
    {"BLE_CMD_OFF_STIMULATION", "0E03"},
    {"BLE_CMD_ON_CONNECTED", "0E00"},
    {"BLE_CMD_OFF_CONNECTED", "0E01"},
    {"BLE_CMD_SET_PROMPT_VOLUME", "36"},
}};

std::string_view gatt_uuid(std::string_view attribute) {
    for (const auto& id : gatt_ids)
        if (id.attribute == attribute) return id.uuid;
    // An unknown attribute throws, so a caller never receives an empty view for a misspelt name.
    throw std::out_of_range("unknown GATT identifier: " + std::string(attribute));
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The value -1 lies outside 0 to 15, so unhexlify can tell a bad character from the digit 0.
    return -1;
}

}  // namespace

Bytes unhexlify(std::string_view hex) {
    // This check also keeps hex[i + 1] inside the text in the loop below.
    if (hex.size() % 2 != 0) throw ValueError("Odd-length string");
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]);
        const int lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) throw ValueError("Non-hexadecimal digit found");
        // The first digit is the high half: "A4" gives 10 * 16 + 4 = 164.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Keeps one command per name, in order of first appearance. A repeated name overwrites the bytes
// in place, so its later code takes the earlier position.
std::vector<Command> command_table() {
    std::vector<Command> table;
    table.reserve(command_entries.size());
    for (const auto& e : command_entries) {
        Bytes bytes = unhexlify(e.hex);
        bool replaced = false;
        for (auto& c : table) {
            if (c.name == e.name) {
                c.bytes = bytes;
                replaced = true;
                break;
            }
        }
        if (!replaced) table.push_back({std::string(e.name), std::move(bytes)});
    }
    return table;
}

// Searching from the back gives the same bytes as command_table without building the table. An
// unknown name throws KeyError.
Bytes command_bytes(std::string_view name) {
    // The last entry of a name wins, as in the dictionary.
    for (auto it = command_entries.rbegin(); it != command_entries.rend(); ++it)
        if (it->name == name) return unhexlify(it->hex);
    throw KeyError(std::string(name));
}

std::string hex_print(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Returning here keeps size() * 3 - 1 from wrapping below zero.
    if (data.empty()) return out;
    // Two digits per byte and a colon between neighbours: three bytes such as 01:ff:0a need 8
    // characters.
    out.reserve(data.size() * 3 - 1);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

namespace {

// Parameters follow the code directly, so their offset in the frame depends on the length of the
// code.
Bytes with_params(std::string_view name, std::initializer_list<std::uint8_t> params) {
    Bytes frame = command_bytes(name);
    frame.insert(frame.end(), params);
    return frame;
}

}  // namespace

Bytes frame_get_firmware_version() { return command_bytes("BLE_CMD_GET_FW_VER"); }
Bytes frame_prompt_volume() { return with_params("BLE_CMD_SET_PROMPT_VOLUME", {0x00}); }
Bytes frame_on_connected() { return command_bytes("BLE_CMD_ON_CONNECTED"); }
// Starting and stopping differ in the last byte alone: 03 FF 01 against 03 FF 00.
Bytes frame_stream_start() { return with_params("BLE_CMD_DATA_STREAM_CTRL", {0xFF, 0x01}); }
Bytes frame_stream_stop() { return with_params("BLE_CMD_DATA_STREAM_CTRL", {0xFF, 0x00}); }
Bytes frame_stimulation_on() { return command_bytes("BLE_CMD_ON_STIMULATION"); }
Bytes frame_stimulation_off() { return command_bytes("BLE_CMD_OFF_STIMULATION"); }

Bytes frame_time_sync(double unix_time) {
    const double whole = int_of(unix_time);
    // Both range checks must precede the cast, because converting an out-of-range double to a
    // 32-bit unsigned integer is undefined in C++.
    if (whole < 0) throw OverflowError("can't convert negative int to unsigned");
    if (whole > 4294967295.0) throw OverflowError("int too big to convert");
    const auto t = static_cast<std::uint32_t>(whole);
    Bytes frame = command_bytes("BLE_CMD_TIME_SYNC");
    // The most significant byte goes first: 0x01020304 makes the frame 07 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<std::uint8_t>((t >> shift) & 0xFF));
    return frame;
}

bool is_firmware_version_response(std::span<const std::uint8_t> data) {
    // The size test comes first so that both indexes exist; bytes after the second are not
    // examined.
    return data.size() >= 2 && data[0] == 0x01 && data[1] == 0x00;
}

// Well-formed sequences are copied unchanged and the rest is replaced. Each round moves i forward
// by at least one byte, so the loop ends on any input.
std::string utf8_replace(std::span<const std::uint8_t> data) {
    // Unicode's "maximal subpart" rule, which CPython's decoder follows: a lead byte and
    // the continuation bytes that could still start a well-formed sequence are replaced
    // by one U+FFFD together; a byte that can never start a sequence by one of its own.
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(data.size());
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = data[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // After E0, a second byte below A0 would be an overlong form of a code point below
            // U+0800.
            if (b == 0xE0) lo = 0xA0;
            // After ED, a second byte above 9F would encode a surrogate, U+D800 to U+DFFF.
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            // After F0, a second byte below 90 would be an overlong form of a code point below
            // U+10000.
            if (b == 0xF0) lo = 0x90;
            // After F4, a second byte above 8F would pass U+10FFFF, the last code point.
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes land here too, as do F5 to FF, which start no valid
            // sequence.
            out.append(replacement);
            ++i;
            continue;
        }
        // Counts the bytes accepted so far, lead byte included. It is declared outside the loop
        // because the failure path advances by it.
        std::size_t j = 1;
        bool ok = true;
        for (; j <= need; ++j) {
            // Input that ends inside a sequence yields one replacement for the whole remainder.
            if (i + j >= n) {
                ok = false;
                break;
            }
            const std::uint8_t c = data[i + j];
            const std::uint8_t clo = (j == 1) ? lo : 0x80;
            const std::uint8_t chi = (j == 1) ? hi : 0xBF;
            // For E2 82 41, 82 fits and 41 does not, so j is 2: one replacement covers E2 82, and
            // 41 is then read afresh as "A".
            if (c < clo || c > chi) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(&data[i]), need + 1);
            i += need + 1;
        } else {
            out.append(replacement);
            i += j;  // the lead byte and the continuation bytes that were valid so far
        }
    }
    return out;
}

}  // namespace zyvra::link
