"""End to end: a session recorded from the simulated headband through the real link (bleak
over the simulator's private bus), exactly as sent, then exported to EDF."""
import os
import sys
import threading
import time
import types

import edfio
import numpy as np
import pyedflib
import pytest

from fixtures.link_session import SessionThread
from record_helpers import quant_step, rows_of
from reference.spectra import peak_frequency
from zyvratoolkit.RawStream import band_radio
from zyvratoolkit.RawStream.Experiment import Experiment
from zyvratoolkit.utils import edf_writer
from zyvratoolkit.utils.params import all_params

pytestmark = pytest.mark.timeout(180)

STREAMS = ("eeg", "imu", "ppg", "hr", "spo2")


class Pump:
    """Takes at most one queued packet per stream per pass, decodes it and records it, as
    the stream acquisition's "ble_stream" thread does; saves the archive every second."""

    def __init__(self, link, rec):
        self.link, self.rec = link, rec
        self.running = True
        self.error = None
        self.taken = dict.fromkeys(STREAMS, 0)  # packets taken off each queue
        self.thread = threading.Thread(target=self._run, name="ble_stream", daemon=True)

    def one_pass(self):
        link, rec = self.link, self.rec
        took = False
        for stream in STREAMS:
            queue = getattr(link, f"raw_{stream}_data")
            times = getattr(link, f"raw_{stream}_pc_timestamps")
            if not queue:
                continue
            packet, pc_time = queue.pop(0), times.pop(0)
            self.taken[stream] += 1
            took = True
            decoded = getattr(link, f"get_data_from_{stream}_binary_packet")(packet)
            if decoded[0] is None:
                continue
            if stream == "eeg":
                ts, _, block = decoded
                rec.add_eeg_data(block, pc_time, ts)
            elif stream in ("imu", "ppg"):
                getattr(rec, f"add_{stream}_data")(decoded[1], pc_time)
            else:
                _, value, last = decoded
                getattr(rec, f"add_{stream}_data")(value, pc_time, last)
        return took

    def _run(self):
        last_save = time.time()
        try:
            while self.running:
                if not self.one_pass():
                    time.sleep(0.03)
                if time.time() - last_save >= 1.0:
                    self.rec.save_data()
                    last_save = time.time()
        except BaseException as e:
            self.error = e


def record(sim, tmp_path, eeg_packets, timeout=30):
    """A session recorded from the simulator through the real link until it has sent
    `eeg_packets` EEG packets (and 4 heart-rate ones); the session folder and the recorder."""
    folder = str(tmp_path / "cache" / repr(time.time()))
    link = band_radio.BLE_device_instance()
    rec = Experiment(max_streaming_time_s=3600, params=all_params, device_id=sim.name,
                     experiment_id=folder)
    session = SessionThread(link, sim.address).start()
    pump = Pump(link, rec)
    pump.thread.start()
    try:
        sim.wait_streaming(True, timeout=60)
        sim.wait_sent("eeg", eeg_packets, timeout=timeout)
        sim.wait_sent("hr", 4, timeout=30)
        link.close()
        sim.wait_streaming(False, timeout=10)
        # The notifications in flight reach the queues.
        sim.wait_for(lambda x: all(pump.taken[s] + len(getattr(link, f"raw_{s}_data"))
                                   >= len(x.sent(s)) for s in STREAMS), timeout=30)
        pump.running = False
        pump.thread.join(10)
        assert pump.error is None, pump.error
        while pump.one_pass():                 # the packets still queued at the stop
            pass
        rec.save_data()
    finally:
        pump.running = False
        session.stop(timeout=15)
    return folder, rec


def test_headband_session_is_recorded_exactly_and_exports(make_sim_headband, tmp_path,
                                                          monkeypatch, capsys):
    sim = make_sim_headband(hr_invalid_every=3, vital_last=0x21)
    folder, rec = record(sim, tmp_path, 40)  # about 3 s of EEG

    # The sample files hold exactly what the headband sent, in order.
    eeg, imu, ppg = sim.sent("eeg"), sim.sent("imu"), sim.sent("ppg")
    np.testing.assert_array_equal(rows_of(folder, "eeg"), eeg.samples.astype(float))
    np.testing.assert_array_equal(rows_of(folder, "imu"), imu_scaled(imu.samples))
    np.testing.assert_array_equal(rows_of(folder, "ppg"), ppg.samples.astype(float))
    for stream in ("hr", "spo2"):
        sent = sim.sent(stream)
        want, last = [], None
        for v in sent.samples[:, 0]:
            last = v if v != -1 else (last if last is not None else -1)
            want.append(float(last))
        assert -1 in sent.samples[:, 0]
        assert rows_of(folder, stream)[:, 0].tolist() == want
        assert getattr(rec, f"{stream}_interpolation_data") == sent.last

    with np.load(os.path.join(folder, "recording_data.npz"), allow_pickle=True) as z:
        assert z["device_id"][()] == sim.name
        assert int(z["eeg_data_size"]) == len(eeg.samples)
        assert z["eeg_fw_packet_timestamps"].tolist() == eeg.timestamps
        receive = z["eeg_packetread_timestamps"]
        assert len(receive) == len(eeg.times)
        assert all(s - 0.05 <= r <= s + 2.0 for s, r in zip(eeg.times, receive))

    # Export with the command and read the file back with an independent reader.
    monkeypatch.setattr(sys, "argv", ["zyvra-edf-export", folder])
    edf_writer._export_command()
    assert capsys.readouterr().out.splitlines()[-1] == "Successful data export? True"
    edf = edfio.read_edf(os.path.join(folder, "recording_data.edf"))
    assert edf.num_signals == 12
    first = edf.signals[0]
    n = len(eeg.samples)
    np.testing.assert_allclose(first.data[:n], np.clip(eeg.samples[:, 0], -32767, 32767),
                               atol=quant_step(first.physical_min, first.physical_max))


def imu_scaled(counts):
    """IMU counts as the link scales them: times 9.8/256 in double precision."""
    return counts.astype(np.float64) * (9.8 / 256)


@pytest.mark.timeout(240)
def test_a_realistic_session_exports_a_head_not_a_test_pattern(make_sim_headband, tmp_path,
                                                                monkeypatch, capsys):
    """What a researcher's first file holds: a simulated head at rest with its eyes closed,
    recorded, exported and read back with pyedflib; its EEG windows are clean for the quality
    rules and the focus score's noise test."""
    sim = make_sim_headband(signals="eyes_closed")
    folder, _ = record(sim, tmp_path, 170, timeout=60)  # about 12 s of EEG
    monkeypatch.setattr(sys, "argv", ["zyvra-edf-export", folder])
    edf_writer._export_command()
    assert capsys.readouterr().out.splitlines()[-1] == "Successful data export? True"

    lengths = {"eeg": len(rows_of(folder, "eeg")), "imu": len(rows_of(folder, "imu")),
               "ppg": len(rows_of(folder, "ppg"))}
    signals = {}
    with pyedflib.EdfReader(os.path.join(folder, "recording_data.edf")) as edf:
        for i, label in enumerate(edf.getSignalLabels()):
            stream = "eeg" if label.startswith("ch") else label.split("_")[0].lower()
            stream = stream if stream in lengths else "ppg"
            x = edf.readSignal(i)[: lengths[stream]]
            # no signal sits at the export's limit (the test patterns did for 39-97 %)
            assert np.mean(np.abs(x) >= 32767 - 1) < 0.01, label
            signals.setdefault(stream, []).append(x)
            if stream == "eeg":
                assert edf.getPhysicalDimension(i) == "uV"
    eeg, ppg = np.array(signals["eeg"]), np.array(signals["ppg"])
    assert eeg.shape[0] == 6 and ppg.shape[0] == 3

    # microvolts of a scalp, with alpha behind the ears (channels 3 and 6)
    assert np.all(eeg.std(axis=1) > 4) and np.all(eeg.std(axis=1) < 60)
    for ch in (2, 5):
        assert 8 <= peak_frequency(eeg[ch], 125, 2, 30, 4) <= 12
    # a pulse at a heart's rate (Welch bins of 0.1 Hz: 6 beats a minute)
    for x in ppg:
        assert 45 <= 60 * peak_frequency(x, 25, 0.5, 3.0, 10) <= 90

    # the sleep staging's quality rule: 5-s windows filtered 0.5-35 Hz, none noisy
    from zyvratoolkit.utils import SlidingFilters, channel_pick

    for x in eeg:
        check = SlidingFilters.WindowFilter(
            [SlidingFilters.WindowButterBandpassFilter(1, 0.5, 35, 125)])
        assert channel_pick.is_epoch_signal_bad(x[:1250], 125, check, 0) is False
    # the focus score's noise test on the forehead channels' 2-s windows, filtered as the
    # focus calculator filters them
    from zyvratoolkit.STATE.algorithms import focus
    from zyvratoolkit.utils import SlidingFilters_focus as sff

    for ch in (0, 3):
        chain = sff.WindowFilter([sff.WindowIIRNotchFilter(60, 12, 125),
                                  sff.WindowIIRNotchFilter(50, 5, 125),
                                  sff.WindowIIRNotchFilter(25, 10, 125),
                                  sff.WindowButterBandpassFilter(1, 0.5, 45, 125)])
        x = eeg[ch] - eeg[ch].mean()
        for start in range(0, 1250, 250):
            window = chain.filter_data(x[start:start + 250])
            if start == 0:
                continue  # the filters' start-up
            # the test reads only the module's names, not the calculator's state
            assert not focus.Focus_Calculator.is_focus_signal_noisy(
                types.SimpleNamespace(), window, 125, 14), (ch, start)
