"""EEG, IMU, PPG, heart-rate and SpO2 packet decoding: the byte-level examples of the
packet formats, agreement with a numpy decoder on random packets, and the handling of
packets of the wrong length or layout (rejected, never turned into samples)."""
import numpy as np
import pytest

from reference import decoders as ref
from zyvratoolkit.RawStream import band_radio

LINK = band_radio.BLE_device_instance()
EEG = LINK.get_data_from_eeg_binary_packet
IMU = LINK.get_data_from_imu_binary_packet
PPG = LINK.get_data_from_ppg_binary_packet
HR = LINK.get_data_from_hr_binary_packet
SPO2 = LINK.get_data_from_spo2_binary_packet


def eeg_packet(rng=None, seq=0, ts=0, count=6):
    rng = rng or np.random.default_rng(1)
    p = rng.integers(0, 256, 176, dtype=np.uint8)
    p[0] = seq
    p[1] = count
    p[2:6] = list(int(ts).to_bytes(4, "big"))
    return p


def u24(v):
    return [(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF]


def ppg_packet(samples, size=None, ts=7):
    """samples: list of three-slot lists of 24-bit words."""
    body = [b for sample in samples for word in sample for b in u24(word)]
    p = list(int(ts).to_bytes(4, "big")) + body
    size = size if size is not None else len(p)
    p = (p + [0] * size)[:size]
    return np.array(p, dtype=np.uint8)


def tagged(tag, value):
    return (tag << 19) | value


def assert_same(ours, theirs):
    assert len(ours) == len(theirs)
    for a, b in zip(ours[:-1], theirs[:-1]):
        assert a == b and type(a) is type(b)
    assert ours[-1].dtype == theirs[-1].dtype
    assert ours[-1].shape == theirs[-1].shape
    np.testing.assert_array_equal(ours[-1], theirs[-1])


# ---------------------------------------------------------------------------- EEG

def test_eeg_head_and_first_two_rows():
    p = eeg_packet(seq=0x2A, ts=256)
    ts, seq, block = EEG(p)
    assert (ts, seq) == (256, 42)
    assert block.shape == (9, 6) and block.dtype == np.int64

    def s24(b):
        v = (int(b[0]) << 16) | (int(b[1]) << 8) | int(b[2])
        return v - (1 << 24) if v & 0x800000 else v

    assert list(block[0]) == [s24(p[6 + 3 * c : 9 + 3 * c]) for c in range(6)]
    assert list(block[1]) == [s24(p[25 + 3 * c : 28 + 3 * c]) for c in range(6)]


@pytest.mark.parametrize(
    "raw,value", [((0x80, 0, 0), -(2**23)), ((0x7F, 0xFF, 0xFF), 2**23 - 1),
                  ((0xFF, 0xFF, 0xFF), -1), ((0, 0, 1), 1), ((0, 0, 0), 0)]
)
@pytest.mark.parametrize("sample,channel", [(0, 0), (0, 5), (4, 2), (8, 5)])
def test_eeg_signed_24_bit_values(raw, value, sample, channel):
    p = eeg_packet()
    at = 6 + 3 * channel if sample == 0 else 25 + 19 * (sample - 1) + 3 * channel
    p[at : at + 3] = raw
    assert EEG(p)[2][sample, channel] == value


@pytest.mark.parametrize("lead", [24, 43, 62, 81, 100, 119, 138, 157])
def test_eeg_record_lead_bytes_are_skipped(lead):
    p = eeg_packet(seq=3, ts=99)
    before = EEG(p)
    q = p.copy()
    q[lead] ^= 0xFF
    after = EEG(q)
    assert before[:2] == after[:2]
    np.testing.assert_array_equal(before[2], after[2])


@pytest.mark.parametrize("count", [0, 5, 7, 255])
def test_eeg_wrong_channel_count_is_rejected(count):
    ts, seq, block = EEG(eeg_packet(count=count))
    assert ts is None and seq is None
    assert block.shape == (0, 6) and block.dtype == np.float64


def test_eeg_timestamp_is_unsigned():
    ts, _, _ = EEG(eeg_packet(ts=0xFFFFFFFF))
    assert ts == 4294967295


# ---------------------------------------------------------------------------- IMU

@pytest.mark.parametrize(
    "raw,default,unit",
    [((0x00, 0x01), 0.03828125, 1.0), ((0xFF, 0xFF), -0.03828125, -1.0),
     ((0x80, 0x00), -1254.4, -32768.0), ((0x01, 0x00), 9.8, 256.0),
     ((0x7F, 0xFF), 32767 * (9.8 / 256), 32767.0)]
)
def test_imu_counts_and_scaling(raw, default, unit):
    p = np.zeros(154, dtype=np.uint8)
    p[0:4] = [0, 0, 0x30, 0x39]
    p[4 + 6 * 7 + 2 : 4 + 6 * 7 + 4] = raw  # sample 7, axis y
    ts, block = IMU(p)
    assert ts == 12345
    assert block.shape == (25, 3) and block.dtype == np.float64
    assert block[7, 1] == default  # count * (9.8 / 256) in double precision, as numpy computes
    assert IMU(p, scaling_factor=1)[1][7, 1] == unit
    assert IMU(p, 3, 1.0)[1][7, 1] == unit
    assert np.count_nonzero(block) == 1


def test_imu_axis_order_is_x_y_z_per_sample():
    counts = np.arange(75, dtype=">i2")
    p = np.frombuffer(bytes(4) + counts.tobytes(), dtype=np.uint8)
    _, block = IMU(p, scaling_factor=1)
    np.testing.assert_array_equal(block, np.arange(75.0).reshape(25, 3))


# ---------------------------------------------------------------------------- PPG

FULL = [tagged(1, 11), tagged(2, 22), tagged(3, 33)]


@pytest.mark.parametrize("size,rows", [(121, 13), (112, 12)])
def test_ppg_sample_count_follows_length(size, rows):
    samples = [[tagged(1, s), tagged(2, 100 + s), tagged(3, 200 + s)] for s in range(13)]
    ts, block = PPG(ppg_packet(samples, size=size))
    assert ts == 7
    assert block.dtype == np.int64 and block.shape == (rows, 3)
    np.testing.assert_array_equal(block[:, 0], np.arange(rows))
    np.testing.assert_array_equal(block[:, 2], 200 + np.arange(rows))


@pytest.mark.parametrize("slot,column", [(0x080005, 0), (0x100005, 1), (0x180005, 2)])
def test_ppg_tag_selects_colour(slot, column):
    samples = [list(FULL) for _ in range(12)]
    samples[5][column] = slot
    _, block = PPG(ppg_packet(samples, size=112))
    assert block[5, column] == 5


@pytest.mark.parametrize("dropped", [[0x000005, 0x07FFFF, 0x200005], [0xF80005, 0x400000, 0x000000]])
def test_ppg_slots_with_other_tags_are_dropped(dropped):
    samples = [dropped] + [[tagged(1, s), tagged(2, s), tagged(3, s)] for s in range(1, 12)]
    ts, block = PPG(ppg_packet(samples, size=112))
    assert block.shape == (11, 3)
    np.testing.assert_array_equal(block[:, 1], np.arange(1, 12))


def test_ppg_slot_order_within_sample_does_not_matter():
    in_order = [[tagged(1, 1), tagged(2, 2), tagged(3, 3)]] * 12
    shuffled = [[tagged(3, 3), tagged(1, 1), tagged(2, 2)]] * 12
    np.testing.assert_array_equal(PPG(ppg_packet(in_order, 112))[1], PPG(ppg_packet(shuffled, 112))[1])
    assert list(PPG(ppg_packet(shuffled, 112))[1][0]) == [1, 2, 3]


def test_ppg_without_tagged_slots_is_an_empty_float_block():
    ts, block = PPG(ppg_packet([[0, 0, 0]] * 13, size=121, ts=5))
    assert ts == 5
    assert block.shape == (0, 3) and block.dtype == np.float64


def test_ppg_keeps_the_nineteen_value_bits():
    samples = [[tagged(1, 0x7FFFF), tagged(2, 0), tagged(3, 0x40000)]] * 12
    _, block = PPG(ppg_packet(samples, 112))
    assert list(block[0]) == [524287, 0, 262144]


# ---------------------------------------------------------------------------- HR / SpO2

@pytest.mark.parametrize("decode", [HR, SPO2])
@pytest.mark.parametrize(
    "packet,result",
    [("000001004800", (256, 72, 0)), ("000001004801", (256, -1, 1)),
     ("00000005620001", (5, 98, 1)), ("00000000ff00", (0, 255, 0)),
     ("000000000000", (0, 0, 0)), ("0000000048ff1234", (0, -1, 0x34)),
     ("ffffffff0a00", (4294967295, 10, 0))]
)
def test_vital_packets(decode, packet, result):
    out = decode(np.frombuffer(bytes.fromhex(packet), dtype=np.uint8))
    assert out == result
    assert all(type(v) is int for v in out)


@pytest.mark.parametrize("decode", [HR, SPO2])
@pytest.mark.parametrize("size", [0, 1, 5])
def test_vital_packet_without_check_byte_is_rejected(decode, size):
    assert decode(np.full(size, 7, dtype=np.uint8)) == (None, None, None)


# ------------------------------------------------------------ agreement with numpy

def random_ppg(rng, size):
    n = 13 if size == 121 else 12
    samples = []
    for _ in range(n):
        tags = rng.permutation([1, 2, 3])
        samples.append([tagged(int(t), int(rng.integers(0, 1 << 19))) for t in tags])
    return ppg_packet(samples, size=size, ts=int(rng.integers(0, 1 << 32)))


@pytest.mark.parametrize("seed", range(5))
def test_random_packets_match_numpy_decoder(seed):
    rng = np.random.default_rng(seed)
    for _ in range(200):
        p = eeg_packet(rng, seq=int(rng.integers(0, 256)), ts=int(rng.integers(0, 1 << 32)))
        assert_same(EEG(p), ref.decode_eeg(p))
        q = rng.integers(0, 256, 154, dtype=np.uint8)
        assert_same(IMU(q), ref.decode_imu(q))
        factor = float(rng.normal())
        assert_same(IMU(q, 3, factor), ref.decode_imu(q, 3, factor))
        r = random_ppg(rng, int(rng.choice([112, 121])))
        assert_same(PPG(r), ref.decode_ppg(r))
        # Random slots: tags of any value, often unequal colour counts.
        noise = rng.integers(0, 256, int(rng.choice([112, 121])), dtype=np.uint8)
        assert_same(PPG(noise), ref.decode_ppg(noise))
        v = rng.integers(0, 256, int(rng.integers(0, 12)), dtype=np.uint8)
        assert HR(v) == ref.decode_vital(v)


@pytest.mark.parametrize("convert", [bytes, bytearray, memoryview, list, lambda a: np.repeat(a, 2)[::2]])
def test_packets_in_other_containers_decode_the_same(convert):
    rng = np.random.default_rng(9)
    p = eeg_packet(rng, seq=1, ts=2)
    assert_same(EEG(convert(p)), EEG(p))
    q = rng.integers(0, 256, 154, dtype=np.uint8)
    assert_same(IMU(convert(q)), IMU(q))
    r = random_ppg(rng, 121)
    assert_same(PPG(convert(r)), PPG(r))


# ------------------------------------------------------------ malformed packets

def eeg_of_size(n):
    return np.resize(eeg_packet(), n)


@pytest.mark.parametrize("size", [0, 1, 2, 6, 24, 175, 177, 200, 352])
def test_eeg_of_wrong_length_is_rejected(size):
    ts, seq, block = EEG(eeg_of_size(size))
    assert ts is None and seq is None
    assert block.shape == (0, 6) and block.dtype == np.float64


@pytest.mark.parametrize("size", [0, 3, 4, 100, 153, 155, 308])
def test_imu_of_wrong_length_is_rejected(size):
    ts, block = IMU(np.ones(size, dtype=np.uint8))
    assert ts is None
    assert block.shape == (0, 3) and block.dtype == np.float64


@pytest.mark.parametrize("size", [0, 4, 40, 111, 113, 120, 122, 130])
def test_ppg_of_wrong_length_is_rejected(size):
    samples = [list(FULL) for _ in range(14)]
    ts, block = PPG(ppg_packet(samples, size=size))
    assert ts is None
    assert block.shape == (0, 3) and block.dtype == np.float64


@pytest.mark.parametrize(
    "change",
    [lambda s: s[0].__setitem__(2, 0),          # one red value missing
     lambda s: s[3].__setitem__(0, tagged(2, 1)),  # an extra infrared, a green missing
     lambda s: s[11].__setitem__(1, 0x300000)],   # tag 6: infrared missing
)
def test_ppg_with_unequal_colour_counts_is_rejected(change):
    samples = [list(FULL) for _ in range(12)]
    change(samples)
    ts, block = PPG(ppg_packet(samples, size=112))
    assert ts is None
    assert block.shape == (0, 3) and block.dtype == np.float64


def test_rejection_leaves_following_packets_intact():
    # A stream with a malformed packet between good ones keeps decoding the good ones.
    good = eeg_packet(seq=1, ts=10)
    results = [EEG(p) for p in (good, good[:100], good)]
    assert [r[0] for r in results] == [10, None, 10]
    np.testing.assert_array_equal(results[0][2], results[2][2])


# ------------------------------------------------------------ arguments

def test_decoders_take_arguments_by_name():
    p = eeg_packet(seq=4)
    assert EEG(packet_data=p, n_channels=6)[1] == 4
    assert IMU(packet_data=np.zeros(154, np.uint8), n_channels=3, scaling_factor=2.0)[0] == 0
    assert PPG(packet_data=ppg_packet([FULL] * 12), n_channels=3)[1].shape == (12, 3)
    assert HR(packet_data=bytes(6)) == (0, 0, 0)


@pytest.mark.parametrize(
    "call",
    [lambda: EEG(), lambda: EEG(b"", 6, 7), lambda: EEG(b"", bogus=1),
     lambda: EEG(b"", packet_data=b""), lambda: IMU(b"", 3, "x"), lambda: EEG(b"", 6.5)],
)
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("n_channels", [0, -1, 1, 2, 4, 39, 10**9])
def test_ppg_other_slot_counts_match_numpy_decoder(n_channels):
    # Slots past the end of the packet read as tag 0; a huge count costs nothing.
    rng = np.random.default_rng(n_channels % 97)
    for size in (112, 121):
        p = random_ppg(rng, size)
        ours = PPG(p, n_channels)
        slots = max(0, min(n_channels, 39))
        # A slot cut by the end is read from the bytes that are there.
        words = [int.from_bytes(bytes(p[o:o + 3]), "big")
                 for s in range(13 if size == 121 else 12) for j in range(slots)
                 for o in [4 + 9 * s + 3 * j]]
        cols = [[w & 0x7FFFF for w in words if w >> 19 == t] for t in (1, 2, 3)]
        if len({len(c) for c in cols}) > 1:
            assert ours[0] is None and ours[1].shape == (0, 3)
        elif not cols[0]:
            assert ours[0] is not None and ours[1].shape == (0, 3)
        else:
            np.testing.assert_array_equal(ours[1], np.array(cols).T)
