// zyvratoolkit.utils.model_store: encrypted model resources. Each resource is one Fernet
// token (the `cryptography` package, called through Python so its errors are the ones users
// know); a loader decrypts it into an owner-only temporary file for readers that need a path.
// The resource key comes from the ZYVRA_MODEL_KEY setting and is never printed or logged.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <zyvra/core/errors.hpp>
#include <zyvra/files/private_file.hpp>
#include <zyvra/resources/names.hpp>

#include "binding.hpp"
#include "callables.hpp"
#include "coroutine.hpp"
#include "generator.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zres = zyvra::resources;
namespace zfiles = zyvra::files;

namespace {

constexpr const char* kKeySetting = "ZYVRA_MODEL_KEY";

template <typename... Parts>
py::object join(Parts&&... parts) {
    return gl::lazy("os.path.join")(std::forward<Parts>(parts)...);
}

// A path as the bytes the system calls take.
std::string fs_bytes(py::handle path) { return py::bytes(gl::lazy("os.fsencode")(path)); }

// Every temporary file a loader makes is remembered in the module attribute _made_files as
// (path, path bytes, pid, st_dev, st_ino), so the files still there at interpreter exit are
// removed. The pid keeps a forked child from removing its parent's files, and the inode check
// keeps a file that someone else has since created under the same name.
void remember(gl::Namespace g, py::str path, const zfiles::PrivateFile& made) {
    py::list(g("_made_files"))
        .append(py::make_tuple(path, py::bytes(made.path), gl::lazy("os.getpid")(),
                               made.id.device, made.id.inode));
}

void forget(gl::Namespace g, py::handle path) {
    py::list made = g("_made_files");
    for (std::size_t i = made.size(); i-- > 0;) {
        py::object made_path = py::tuple(made[i])[0];
        if (made_path.equal(py::reinterpret_borrow<py::object>(path))) {
            made.attr("__delitem__")(i);
        }
    }
}

void remove_made_files(gl::Namespace g) {
    py::list made = g("_made_files");
    py::object pid = gl::lazy("os.getpid")();
    for (py::handle h : made) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(h);
        if (!py::object(entry[2]).equal(pid)) continue;
        // Best effort at exit: nothing to report to.
        zfiles::remove_if_same(entry[1].cast<std::string>(),
                               {entry[3].cast<std::uint64_t>(), entry[4].cast<std::uint64_t>()});
    }
    made.attr("clear")();
}

// The walk behind decrypt_directory, as the generator function
//     for folder, _, names in os.walk(Path(source_dir)):
//         for name in names:
//             if name.endswith(".encrypted"):
//                 path = str(Path(folder) / name)
//                 yield path, decrypt_file(path, key)
// would run it: lazily (nothing is looked at before the first step), one folder level read
// at a time, and holding no open file or folder between steps.
class DirectoryDecryption : public gl::GeneratorState {
public:
    DirectoryDecryption(gl::Namespace g, py::object source, py::object key)
        : g_(std::move(g)), source_(std::move(source)), key_(std::move(key)) {}

    gl::Step next(py::handle) override {
        if (!walk_) walk_ = py::iter(gl::lazy("os.walk")(gl::lazy("pathlib.Path")(source_)));
        while (pending_.empty()) {
            py::object level = gl::lazy("builtins.next")(walk_, py::none());
            if (level.is_none()) return gl::finish();
            py::object folder = level[py::int_(0)];
            for (py::handle name : level[py::int_(2)]) {
                if (gl::truth(name.attr("endswith")(".encrypted"))) {
                    pending_.emplace_back(folder, py::reinterpret_borrow<py::object>(name));
                }
            }
        }
        auto [folder, name] = std::move(pending_.front());
        pending_.pop_front();
        py::str path(gl::lazy("pathlib.Path")(folder).attr("__truediv__")(name));
        return gl::yield(py::make_tuple(path, g_("decrypt_file")(path, key_)));
    }

private:
    gl::Namespace g_;
    py::object source_, key_;
    py::object walk_;
    std::deque<std::pair<py::object, py::object>> pending_;
};

// Raises `kind(message)` with the caught error as its cause, so the type users catch stays
// Fernet's while the text says which setting and which resource were involved.
[[noreturn]] void reraise_as(py::handle kind, const std::string& message,
                             const py::error_already_set& cause) {
    py::object error = kind(message);
    error.attr("__cause__") = cause.value();
    gl::raise_instance(error);
}

// decrypt_file with the resource key, its two failures told in words: a key Fernet refuses
// (ValueError, TypeError) and a token it cannot authenticate (InvalidToken). The key itself
// never appears in a message.
py::object decrypt_resource(gl::Namespace g, py::handle path, py::handle key,
                            const std::string& resource) {
    try {
        gl::lazy("cryptography.fernet.Fernet")(key);
    } catch (py::error_already_set& e) {
        if (!e.matches(gl::lazy("builtins.ValueError")) &&
            !e.matches(gl::lazy("builtins.TypeError")))
            throw;
        reraise_as(e.type(),
                   "the key in " + std::string(kKeySetting) +
                       " is not a Fernet key, so the model resource " + resource +
                       " cannot be decrypted: " + py::str(e.value()).cast<std::string>(),
                   e);
    }
    try {
        return g("decrypt_file")(path, key);
    } catch (py::error_already_set& e) {
        py::handle invalid = gl::lazy("cryptography.fernet.InvalidToken");
        if (!e.matches(invalid)) throw;
        reraise_as(invalid,
                   "the model resource " + resource + " cannot be decrypted with the key in " +
                       std::string(kKeySetting) +
                       ": that key is not the one it was encrypted with, or the file is "
                       "damaged",
                   e);
    }
}

const char* const kGetModelPathDoc = R"(get_model_path(model_name, subdirectory=None)

Get the full path to a model file.

Args:
    model_name (str): Name of the model file (e.g., 'eyes_condition.h5')
    subdirectory (str, optional): Subdirectory within model_files

Returns:
    str: Full path to the encrypted model file
)";

const char* const kListDoc = R"(list_available_models(subdirectory=None)

List all available model files in the model_files directory.

Args:
    subdirectory (str, optional): Subdirectory within model_files

Returns:
    list: List of model file names (without .encrypted extension)
)";

}  // namespace

ZYVRA_MODULE(model_store, m) {
    m.doc() =
        "Encrypted model resources: EncryptedLoader decrypts a resource of the package's\n"
        "model folder (model_files/<family>/<name>.encrypted) with the key in ZYVRA_MODEL_KEY\n"
        "into a private temporary file.";
    const gl::Namespace g(m);

    // The key is a deployment setting; an empty or missing setting leaves it None.
    py::object setting = gl::lazy("os.environ").attr("get")(kKeySetting);
    gl::bind(m, "key",
             setting.is_none() || py::len(setting) == 0 ? py::object(py::none())
                                                        : gl::lazy("os.fsencode")(setting));

    gl::def(
        m, "get_model_path",
        [g](py::object model_name, py::object subdirectory) -> py::object {
            py::object path = join(gl::lazy("os.path.dirname")(g("__file__")), "..", "STATE",
                                   "algorithms", "model_files");
            if (gl::truth(subdirectory)) path = join(path, subdirectory);
            path = join(path, model_name);
            return g("get_encrypted_path")(path);
        },
        kGetModelPathDoc, py::arg("model_name"), py::arg("subdirectory") = py::none());

    gl::def(
        m, "get_encrypted_path",
        [](py::object input_path) -> py::object {
            py::object p = gl::lazy("pathlib.Path")(input_path);
            py::str name = p.attr("name");
            if (py::len(name) == 0) {
                throw zyvra::ValueError(py::repr(p).cast<std::string>() + " has an empty name");
            }
            return py::str(
                p.attr("with_name")(gl::from_utf8(zres::encrypted_name(gl::utf8(name)))));
        },
        "get_encrypted_path(input_path)\nGet the path for the encrypted file",
        py::arg("input_path"));

    py::object loader = gl::make_class(m, "EncryptedLoader", nullptr);
    gl::def_method(
        loader, "__init__", [](py::object self) { self.attr("tmp_paths") = py::list(); },
        "EncryptedLoader.__init__(self) -> None");
    gl::def_method(
        loader, "load_encrypted_file",
        [g](py::object self, py::object model_name, py::object subdirectory) {
            py::object path = g("get_model_path")(model_name, subdirectory);
            py::object key = g("key");
            const std::string resource = py::repr(path).cast<std::string>();
            if (key.is_none()) {
                throw std::runtime_error(
                    "the model resource key is not set, so the model resource " + resource +
                    " cannot be decrypted: set the environment variable " +
                    std::string(kKeySetting) +
                    " to the key of the model resources before zyvratoolkit.utils.model_store "
                    "is imported (the key is read once, when that module loads)");
            }
            py::object data = decrypt_resource(g, path, key, resource);
            if (!py::isinstance<py::bytes>(data)) {
                throw zyvra::TypeError("decrypted resource must be bytes");
            }
            py::object name = gl::lazy("os.fspath")(model_name);
            const std::string suffix =
                fs_bytes(gl::from_utf8(zres::temp_suffix(gl::utf8(py::str(name)))));

            // Named and placed as tempfile.mkstemp would: in the platform's temporary folder.
            const std::string folder =
                fs_bytes(gl::lazy("os.path.abspath")(gl::lazy("tempfile.gettempdir")()));
            const py::bytes content = data;
            const auto bytes = std::string_view(content);
            zfiles::PrivateFile made;
            {
                py::gil_scoped_release nogil;
                made = zfiles::write_private_temp(folder, suffix, bytes);
            }
            py::str tmp_path(gl::lazy("os.fsdecode")(py::bytes(made.path)));
            remember(g, tmp_path, made);
            self.attr("tmp_paths").attr("append")(tmp_path);
            return tmp_path;
        },
        "EncryptedLoader.load_encrypted_file(self, model_name, subdirectory)",
        py::arg("model_name"), py::arg("subdirectory"));
    gl::def_method(
        loader, "clean_tmp",
        [g](py::object self) {
            for (py::handle path : self.attr("tmp_paths")) {
                zfiles::remove_file(fs_bytes(path));
                forget(g, path);
            }
        },
        "EncryptedLoader.clean_tmp(self)");

    gl::def(
        m, "list_available_models",
        [](py::object subdirectory) {
            py::object folder = join("zyvratoolkit", "STATE", "algorithms", "model_files");
            if (gl::truth(subdirectory)) folder = join(folder, subdirectory);
            const std::string dir = fs_bytes(folder);
            std::vector<std::string> names;
            {
                py::gil_scoped_release nogil;
                names = zres::list_model_names(dir);
            }
            py::list out;
            for (const auto& n : names) out.append(gl::lazy("os.fsdecode")(py::bytes(n)));
            return out;
        },
        kListDoc, py::arg("subdirectory") = py::none());

    gl::def(
        m, "decrypt_directory",
        [g](py::object source_dir, py::object key) {
            return gl::make_generator(std::make_unique<DirectoryDecryption>(g, source_dir, key),
                                      "decrypt_directory");
        },
        "decrypt_directory(source_dir, key)\nDecrypt all files in a directory recursively",
        py::arg("source_dir"), py::arg("key"));

    gl::def(
        m, "decrypt_file",
        [](py::object input_path, py::object key) {
            // A malformed key fails before the file is read.
            py::object fernet = gl::lazy("cryptography.fernet.Fernet")(key);
            py::object fh = gl::lazy("io.open")(input_path, "rb");
            py::object content;
            try {
                content = fh.attr("read")();
            } catch (py::error_already_set&) {
                fh.attr("close")();
                throw;
            }
            fh.attr("close")();
            return fernet.attr("decrypt")(content);  // no ttl: the token's age is not tested
        },
        "decrypt_file(input_path, key)\nDecrypt a single file and return the decrypted data",
        py::arg("input_path"), py::arg("key"));

    gl::bind(m, "_made_files", py::list());
    // At interpreter exit, and from a session's stop, which ends the process without it.
    py::cpp_function cleanup([g]() { remove_made_files(g); }, py::name("_remove_made_files"));
    gl::bind(m, "_remove_made_files", cleanup);
    gl::import("atexit").attr("register")(cleanup);
}
