"""Demonstration of what the toolkit does so far, on this machine alone."""
import os
import pathlib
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


def main():
    with tempfile.TemporaryDirectory(prefix="zyvra-demo-") as tmp:
        show_parameters()
        encrypted_resource_round_trip(pathlib.Path(tmp))
    return 0


if __name__ == "__main__":
    sys.exit(main())
