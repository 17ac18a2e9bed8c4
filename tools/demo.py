"""Demonstration of what the toolkit does so far, on this machine alone.

    tools/demo.py [OUTPUT_FOLDER]

The session folder it records, with the EDF file exported from it, is kept in a new
folder session-<date>-<time> under OUTPUT_FOLDER (default: demo-output in the current
folder), and its path is printed at the end.
"""
import argparse
import datetime
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
from cryptography.fernet import Fernet


def show_parameters():
    from zyvratoolkit.utils import params

    print("== Parameter table")
    print(f"EEG: {params.num_eeg_channels} channels at {params.eeg_sampling_rate} Hz:",
          ", ".join(params.eeg_channel_names))
    print(f"IMU: {params.num_imu_channels} axes at {params.imu_sampling_rate} Hz; "
          f"PPG: {params.num_ppg_channels} colours at {params.ppg_sampling_rate} Hz")
    print(f"session record: {len(params.all_params)} settings")


def encrypted_resource_round_trip(workdir: pathlib.Path):
    from zyvratoolkit.utils import model_store

    print("== Encrypted model resource")
    key = Fernet.generate_key()
    model_store.key = key  # a key made on the spot; never printed
    folder = workdir / "models"
    folder.mkdir()
    table = np.linspace(0.0, 1.0, 11)
    plain = workdir / "table.npy"
    np.save(plain, table)
    token = Fernet(key).encrypt(plain.read_bytes())
    (folder / "table.encrypted").write_bytes(token)
    print(f"wrote {folder / 'table.encrypted'} ({len(token)} bytes of Fernet token)")
    loader = model_store.EncryptedLoader()
    path = loader.load_encrypted_file("table.npy", subdirectory=str(folder))
    loaded = np.load(path)
    print(f"decrypted to a private temporary file, read back {loaded.shape[0]} values, "
          f"identical: {bool(np.array_equal(loaded, table))}")
    loader.clean_tmp()
    print(f"temporary file removed: {not os.path.exists(path)}")


def new_session_folder(output: pathlib.Path) -> pathlib.Path:
    """A name for this run's session folder under `output` that no earlier run used (the
    recorder refuses a folder that exists); the recorder creates the folder itself."""
    output.mkdir(parents=True, exist_ok=True)
    stem = "session-" + datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    folder, n = output / stem, 1
    while folder.exists():
        n += 1
        folder = output / f"{stem}-{n}"
    return folder.resolve()


def record_from_simulated_headband(folder: pathlib.Path, seconds: float = 5.0):
    """Find the simulated headband, stream from it into the session folder `folder` (which
    must not exist yet), export it to EDF there; returns the EDF file's path."""
    import asyncio
    import threading
    import time

    import pyedflib
    from sim_headband import SimulatedHeadband

    from zyvratoolkit.RawStream import band_radio
    from zyvratoolkit.RawStream.Experiment import Experiment
    from zyvratoolkit.scanner import Scanner
    from zyvratoolkit.utils.params import all_params

    print("== Simulated headband: discovery, streaming, recording, EDF export")
    with SimulatedHeadband() as sim:
        Scanner().scan()
        address = asyncio.run(band_radio.get_ble_device_address(sim.name))
        print(f"headband {sim.name} found at {address}")
        folder = str(folder)
        rec = Experiment(max_streaming_time_s=3600, params=all_params, device_id=sim.name,
                         experiment_id=folder)
        link = band_radio.BLE_device_instance()
        state = {}

        async def run_link():
            state["loop"], state["task"] = asyncio.get_running_loop(), asyncio.current_task()
            await link.main(address)

        def link_thread():
            try:
                asyncio.run(run_link())
            except asyncio.CancelledError:
                pass

        thread = threading.Thread(target=link_thread, name="ble_initializer", daemon=True)
        thread.start()
        sim.wait_streaming(True, timeout=60)
        counts = dict.fromkeys(("eeg", "imu", "ppg", "hr", "spo2"), 0)

        def drain():
            for stream in counts:
                queue = getattr(link, f"raw_{stream}_data")
                times = getattr(link, f"raw_{stream}_pc_timestamps")
                while queue:
                    packet, received = queue.pop(0), times.pop(0)
                    decoded = getattr(link, f"get_data_from_{stream}_binary_packet")(packet)
                    if decoded[0] is None:  # a rejected packet
                        continue
                    counts[stream] += 1
                    if stream == "eeg":
                        rec.add_eeg_data(decoded[2], received, decoded[0])
                    elif stream in ("imu", "ppg"):
                        getattr(rec, f"add_{stream}_data")(decoded[1], received)
                    else:
                        getattr(rec, f"add_{stream}_data")(decoded[1], received, decoded[2])

        end = time.time() + seconds
        while time.time() < end:
            drain()
            time.sleep(0.05)
        link.close()
        sim.wait_streaming(False, timeout=10)
        time.sleep(0.3)
        drain()
        rec.save_data()
        state["loop"].call_soon_threadsafe(state["task"].cancel)
        thread.join(10)
        print("packets recorded:", ", ".join(f"{k} {v}" for k, v in counts.items()))
    # The export command installed with the package, as a user runs it.
    command = pathlib.Path(sys.executable).with_name("zyvra-edf-export")
    subprocess.run([str(command), folder], check=True)
    edf_path = os.path.join(folder, "recording_data.edf")
    with pyedflib.EdfReader(edf_path) as edf:
        labels = edf.getSignalLabels()
        rates = [edf.getSampleFrequency(i) for i in range(edf.signals_in_file)]
        print(f"EDF file: {edf.signals_in_file} signals ({', '.join(labels)}), "
              f"rates {sorted(set(rates))} Hz, {edf.getFileDuration()} s, "
              f"starting {edf.getStartdatetime()}")
    return edf_path


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="demo.py", description="Demonstration of the toolkit on this machine alone, "
        "with a simulated headband.")
    parser.add_argument("output", nargs="?", default="demo-output", type=pathlib.Path,
                        help="folder that keeps the recorded session (default: %(default)s)")
    args = parser.parse_args(argv)
    folder = new_session_folder(args.output)
    show_parameters()
    with tempfile.TemporaryDirectory(prefix="zyvra-demo-") as tmp:
        encrypted_resource_round_trip(pathlib.Path(tmp))
    edf_path = record_from_simulated_headband(folder)
    print("== Kept for you to look at")
    print(f"session folder: {folder}")
    print(f"EDF file:       {edf_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
