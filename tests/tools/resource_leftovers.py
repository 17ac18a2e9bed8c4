"""What a process may leave behind of model resources: files in the package's model folder,
and stand-in folders or resource files in its temporary folder; imported by the tools tests
under a name no other test folder uses."""
import hashlib

from fixtures.model_resources import package_model_folder


def package_files():
    """Every file under the package's model folder, with a digest of its content."""
    base = package_model_folder()
    return {str(p.relative_to(base)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in base.rglob("*") if p.is_file()}


def left_in(tmp):
    """What a process left in its temporary folder `tmp` that holds model resources: stand-in
    folders, encrypted or decrypted resources."""
    return sorted(str(p.relative_to(tmp)) for p in tmp.rglob("*")
                  if p.name.startswith("zyvra-stand-in-") or p.suffix in (".encrypted", ".npy"))
