"""The link module's layout, GATT identifiers, command table, hex formatting and the
printing of command responses."""

import pytest

from fixtures.child import run_python
from zyvratoolkit.RawStream import band_radio

CLS = band_radio.BLE_device_instance

UUIDS = [
    ("BLE_CMD_SERVICE_UUID", "51580100-0000-ffff-ff54-4f4c56414e45"),
    ("BLE_CMD_RX_CHAR_UUID", "51580101-0000-ffff-ff54-4f4c56414e45"),
    ("BLE_CMD_RES_CHAR_UUID", "51580102-0000-ffff-ff54-4f4c56414e45"),
    ("BLE_EER_HDL_CHAR_UUID", "51580103-0000-ffff-ff54-4f4c56414e45"),
    ("BLE_STREAM_SERVICE_UUID", "51580200-0000-ffff-ff54-4f4c56414e45"),
    ("BLE_EEG_STREAM_CHAR_UUID", "51580201-0000-ffff-ff54-4f4c56414e45"),
    ("BLE_IMU_STREAM_CHAR_UUID", "51580202-0000-ffff-ff54-4f4c56414e45"),
    ("BLE_PPG_STREAM_CHAR_UUID", "51580203-0000-ffff-ff54-4f4c56414e45"),
    ("BLE_HR_STREAM_CHAR_UUID", "51580204-0000-ffff-ff54-4f4c56414e45"),
    ("BLE_SPO2_STREAM_CHAR_UUID", "51580205-0000-ffff-ff54-4f4c56414e45"),
]

COMMANDS = [
    ("BLE_CMD_GET_FW_VER", "01"), ("BLE_CMD_GET_BATTERY_LEVEL", "02"),
    ("BLE_CMD_DATA_STREAM_CTRL", "03"), ("BLE_CMD_SOFT_RESET", "05"),
    ("BLE_CMD_GET_SERIAL_NUMBER", "06"), ("BLE_CMD_TIME_SYNC", "07"),
    ("BLE_CMD_SET_DEVICE_NAME", "08"), ("BLE_CMD_GET_DEVICE_NAME", "09"),
    ("BLE_CMD_GET_UNIX_TIME", "0B"), ("BLE_CMD_GET_DEVICE_ID", "0C"),
    ("BLE_CMD_GET_FILE_LIST", "10"), ("BLE_CMD_FILE_TRANSFER_INIT", "11"),
    ("BLE_CMD_GET_FILE_DATA", "12"), ("BLE_CMD_SEG_CRC_CHECK", "13"),
    ("BLE_CMD_FILE_CRC_CHECK", "14"), ("BLE_CMD_FILE_TRANSFER_DEINIT", "15"),
    ("BLE_CMD_FDL_INIT", "20"), ("BLE_CMD_FDL_SEG_CRC", "21"), ("BLE_CMD_FDL_DATA", "22"),
    ("BLE_CMD_FDL_FILE_CRC", "23"), ("BLE_CMD_FDL_DEINIT", "24"),
    ("BLE_CMD_TEST_FORMAT_EXFLASH", "A0"), ("BLE_CMD_TEST_GET_VOICE_LIST", "A2"),
    ("BLE_CMD_TEST_GET_MUSIC_LIST", "A4"), ("BLE_CMD_TEST_SET_MUSIC_VOLUME", "AF"),
    ("BLE_CMD_TEST_START_TEST_SESSION", "A8"), ("BLE_CMD_TEST_STOP_TEST_SESSION", "A9"),
    ("BLE_CMD_TEST_AUDIO_STI_CTRL", "AA"), ("BLE_CMD_TEST_DATA_COLLECTION_CTRL", "AC"),
    ("BLE_CMD_TEST_GET_STI_STATE", "B0"), ("BLE_CMD_TEST_STOP_AUDIO", "0C"),
    ("BLE_CMD_ALARM_GET_SOUND_LIST", "B2"), ("BLE_CMD_ALARM_SEL_SOUND_TO_PLAY", "B3"),
    ("BLE_CMD_ALARM_SET_TIME_WAKEUP", "B4"), ("BLE_CMD_ALARM_REVIEW_AUDIO", "B5"),
    ("BLE_CMD_ALARM_SET_VOLUME", "B6"), ("BLE_CMD_START_GUIDE_VOICE", "D0"),
    ("BLE_CMD_STOP_GUIDE_VOICE", "D1"), ("BLE_CMD_EN_HW_LOG", "C1"),
    ("BLE_CMD_SET_CONTENT_SWITCHING", "C2"), ("BLE_CMD_CHECK_AUDIO_STATUS", "C3"),
    ("BLE_CMD_BACK_TO_SLEEP", "C4"), ("BLE_CMD_CHECK_AUDIO_CONTENT", "C5"),
    ("BLE_CMD_SET_VOICE_SWITCHING", "C6"), ("BLE_CMD_START_MIC_RECORD", "D3"),
    ("BLE_CMD_STOP_MIC_RECORD", "D4"), ("BLE_CMD_START_NOTIFY_DATA", "E0"),
    ("BLE_CMD_SET_AFE_COLLECTION_CHANNEL", "E1"), ("BLE_CMD_DEEP_SLEEP_STIMULATION", "E2"),
    ("BLE_CMD_ON_STIMULATION", "0E02"), ("BLE_CMD_OFF_STIMULATION", "0E03"),
    ("BLE_CMD_ON_CONNECTED", "0E00"), ("BLE_CMD_OFF_CONNECTED", "0E01"),
    ("BLE_CMD_SET_PROMPT_VOLUME", "36"),
]

METHODS = [
    "__init__", "hexPrint", "ble_cmd_res_notification_handler", "eeg_notification_handler",
    "imu_notification_handler", "ppg_notification_handler", "hr_notification_handler",
    "spo2_notification_handler", "get_data_from_eeg_binary_packet",
    "get_data_from_imu_binary_packet", "get_data_from_ppg_binary_packet",
    "get_data_from_hr_binary_packet", "get_data_from_spo2_binary_packet", "close", "main",
]


def test_class_body_order():
    body = [k for k in vars(CLS) if not k.startswith("__") or k == "__init__"]
    assert body == [n for n, _ in UUIDS] + ["BLE_Commands"] + METHODS
    assert CLS.__bases__ == (object,)


def test_loading_prints_nothing_and_sets_the_counters():
    code = ("from zyvratoolkit.RawStream import band_radio as b;"
            "assert b.starttime is None and b.counter == 0")
    out = run_python(code)
    assert out.stdout == ""


@pytest.mark.parametrize("name,uuid", UUIDS)
def test_gatt_identifiers(name, uuid):
    assert getattr(CLS, name) == uuid
    assert getattr(CLS(), name) == uuid


def test_command_table_holds_54_names_in_entry_order():
    table = CLS.BLE_Commands
    assert list(table) == [n for n, _ in COMMANDS]
    assert len(table) == 54
    assert list(table)[23] == "BLE_CMD_TEST_GET_MUSIC_LIST"
    assert list(table)[24] == "BLE_CMD_TEST_SET_MUSIC_VOLUME"
    assert list(table)[53] == "BLE_CMD_SET_PROMPT_VOLUME"


@pytest.mark.parametrize("name,hexcode", COMMANDS)
def test_command_bytes(name, hexcode):
    value = CLS.BLE_Commands[name]
    assert type(value) is bytes
    assert value == bytes.fromhex(hexcode)
    assert len(value) == (2 if name in ("BLE_CMD_ON_STIMULATION", "BLE_CMD_OFF_STIMULATION",
                                        "BLE_CMD_ON_CONNECTED", "BLE_CMD_OFF_CONNECTED") else 1)


def test_repeated_and_shared_codes():
    table = CLS.BLE_Commands
    assert b"\xad" not in table.values()
    assert table["BLE_CMD_TEST_STOP_AUDIO"] == table["BLE_CMD_GET_DEVICE_ID"] == b"\x0c"


@pytest.mark.parametrize(
    "data,text",
    [(b"\x01\x0a\xff", "01:0a:ff"), (b"", ""), (b"\x00", "00"), (bytearray(b"\xab\xcd"), "ab:cd"),
     ([1, 10, 255], "01:0a:ff"), (bytes(range(256)), ":".join(f"{i:02x}" for i in range(256)))],
)
def test_hex_print(data, text):
    assert CLS().hexPrint(data) == text


@pytest.mark.parametrize(
    "response,lines",
    [
        (b"\x01\x001.2", ["Firmware version:  1.2", "BLE COMMAND RESPONSE:  01:00:31:2e:32",
                          "BLE COMMAND RESPONSE LENGTH:  14"]),
        (b"\x01\x00", ["Firmware version:  ", "BLE COMMAND RESPONSE:  01:00",
                       "BLE COMMAND RESPONSE LENGTH:  5"]),
        (b"\x01", ["BLE COMMAND RESPONSE:  01", "BLE COMMAND RESPONSE LENGTH:  2"]),
        (b"\x01\x01", ["BLE COMMAND RESPONSE:  01:01", "BLE COMMAND RESPONSE LENGTH:  5"]),
        (b"\x00\x00", ["BLE COMMAND RESPONSE:  00:00", "BLE COMMAND RESPONSE LENGTH:  5"]),
        (b"", ["BLE COMMAND RESPONSE:  ", "BLE COMMAND RESPONSE LENGTH:  0"]),
        ("\x01\x00fw é".encode(), ["Firmware version:  fw é",
                                   "BLE COMMAND RESPONSE:  01:00:66:77:20:c3:a9",
                                   "BLE COMMAND RESPONSE LENGTH:  20"]),
    ],
)
def test_response_handler_prints(capsys, response, lines):
    link = CLS()
    before = dict(vars(link))
    assert link.ble_cmd_res_notification_handler(None, bytearray(response)) is None
    assert capsys.readouterr().out.splitlines() == lines
    assert vars(link) == before


@pytest.mark.parametrize(
    "tail",
    [b"\xff1.2", b"1.\xc3", b"\xe2\x82", b"\xed\xa0\x80x", b"\xf0\x9f\x98\x80\x80", b"\xc0\xaf",
     b"\xf4\x90\x80\x80", b"ok\xe0\x80\xafend", bytes(range(0x80, 0x100))],
)
def test_firmware_text_that_is_not_utf8_is_shown_with_replacement_characters(capsys, tail):
    CLS().ble_cmd_res_notification_handler(None, b"\x01\x00" + tail)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Firmware version:  " + tail.decode("utf-8", "replace")
    assert out[1] == "BLE COMMAND RESPONSE:  " + (b"\x01\x00" + tail).hex(":")
    assert len(out) == 3


def test_method_documentation_lines():
    # (The documentation compared whole is in the surface table.)
    for name in METHODS:
        assert getattr(CLS, name).__doc__.startswith(f"BLE_device_instance.{name}(self")
