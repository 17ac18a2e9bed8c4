// zyvratoolkit.utils.model_store: encrypted model resources. Each resource is one Fernet
// token (the `cryptography` package, called through Python so its errors are the ones users
// know); a loader decrypts it into an owner-only temporary file for readers that need a path.
// The resource key comes from the ZYVRA_MODEL_KEY setting and is never printed or logged.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <zyvra/core/errors.hpp>
#include <zyvra/resources/names.hpp>

#include "generator.hpp"
#include "glue.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zres = zyvra::resources;

namespace {

constexpr const char* kKeySetting = "ZYVRA_MODEL_KEY";

std::string as_bytes(py::handle b) {
    return std::string(PyBytes_AS_STRING(b.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// Every temporary file a loader makes is remembered in the module attribute _made_files as
// (path, path bytes, pid, st_dev, st_ino), so the files still there at interpreter exit are
// removed. The pid keeps a forked child from removing its parent's files, and the inode check
// keeps a file that someone else has since created under the same name.
void remember(py::dict g, py::str path, const std::string& path_bytes, const struct stat& st) {
    py::list made = g["_made_files"];
    made.append(py::make_tuple(path, py::bytes(path_bytes), static_cast<long long>(::getpid()),
                               static_cast<unsigned long long>(st.st_dev),
                               static_cast<unsigned long long>(st.st_ino)));
}

void forget(py::dict g, py::handle path) {
    py::list made = g["_made_files"];
    for (Py_ssize_t i = static_cast<Py_ssize_t>(made.size()) - 1; i >= 0; --i) {
        py::tuple entry = made[static_cast<std::size_t>(i)];
        if (py::object(entry[0]).equal(py::reinterpret_borrow<py::object>(path)))
            PySequence_DelItem(made.ptr(), i);
    }
}

void remove_made_files(py::dict g) {
    py::list made = g["_made_files"];
    const long long pid = ::getpid();
    for (py::handle h : made) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(h);
        if (entry[2].cast<long long>() != pid) continue;
        const std::string path = as_bytes(entry[1]);
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) continue;  // already gone
        if (static_cast<unsigned long long>(st.st_dev) != entry[3].cast<unsigned long long>() ||
            static_cast<unsigned long long>(st.st_ino) != entry[4].cast<unsigned long long>()) {
            continue;
        }
        ::unlink(path.c_str());  // best effort at exit: nothing to report to
    }
    made.attr("clear")();
}

// Writes `data` to the open descriptor `fd` (closing it in every case). A failed write removes
// the partial file before the error is raised, so no half resource is left behind.
struct stat write_temp_file(int fd, py::str path, const std::string& path_bytes, const char* data,
                            std::size_t size) {
    int err = 0;
    struct stat st{};
    {
        py::gil_scoped_release nogil;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (!err && ::fstat(fd, &st) != 0) err = errno;
        if (::close(fd) != 0 && !err) err = errno;
        if (err) ::unlink(path_bytes.c_str());
    }
    if (err) gl::raise_os_error(err, path);
    return st;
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
    DirectoryDecryption(py::dict g, py::object source, py::object key)
        : g_(std::move(g)), source_(std::move(source)), key_(std::move(key)) {}

    gl::Step next(py::handle) override {
        if (!walk_) walk_ = py::iter(gl::lazy("os.walk")(gl::lazy("pathlib.Path")(source_)));
        while (pending_.empty()) {
            py::object level = gl::lazy("builtins.next")(walk_, py::none());
            if (level.is_none()) return gl::finish();
            py::object folder = level[py::int_(0)];
            for (py::handle name : level[py::int_(2)]) {
                if (name.attr("endswith")(".encrypted").cast<bool>()) {
                    pending_.emplace_back(folder, py::reinterpret_borrow<py::object>(name));
                }
            }
        }
        auto [folder, name] = std::move(pending_.front());
        pending_.pop_front();
        py::str path(gl::lazy("pathlib.Path")(folder).attr("__truediv__")(name));
        return gl::yield(py::make_tuple(path, g_["decrypt_file"](path, key_)));
    }

private:
    py::dict g_;
    py::object source_, key_;
    py::object walk_;
    std::deque<std::pair<py::object, py::object>> pending_;
};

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

PYBIND11_MODULE(model_store, m) {
    gl::ModuleScope scope;
    py::dict g = m.attr("__dict__");

    // The key is a deployment setting; an empty or missing setting leaves it None.
    py::object setting = gl::lazy("os.environ").attr("get")(kKeySetting);
    gl::bind(m, "key",
             setting.is_none() || py::len(setting) == 0 ? py::object(py::none())
                                                        : gl::lazy("os.fsencode")(setting));

    gl::def(
        m, "get_model_path",
        [g](py::object model_name, py::object subdirectory) -> py::object {
            py::object path = gl::lazy("os.path.join")(gl::lazy("os.path.dirname")(g["__file__"]), "..", "STATE", "algorithms",
                                         "model_files");
            if (PyObject_IsTrue(subdirectory.ptr()) == 1) path = gl::lazy("os.path.join")(path, subdirectory);
            path = gl::lazy("os.path.join")(path, model_name);
            return g["get_encrypted_path"](path);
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
            return py::str(p.attr("with_name")(gl::from_utf8(zres::encrypted_name(gl::utf8(name)))));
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
            py::object path = g["get_model_path"](model_name, subdirectory);
            py::object key = g["key"];
            if (key.is_none()) {
                throw std::runtime_error(
                    "the model resource key is not set: set the environment variable " +
                    std::string(kKeySetting) + " to the key of the model resources");
            }
            py::object data = g["decrypt_file"](path, key);
            if (!PyBytes_Check(data.ptr())) {
                throw zyvra::TypeError("decrypted resource must be bytes");
            }
            py::object name = gl::lazy("os.fspath")(model_name);
            const std::string suffix = zres::temp_suffix(gl::utf8(py::str(name)));

            // mkstemp: O_EXCL, owner-only (0600), in the platform's temporary directory.
            py::tuple made = gl::lazy("tempfile.mkstemp")(py::arg("suffix") = gl::from_utf8(suffix));
            const int fd = made[0].cast<int>();
            py::str tmp_path = made[1];
            const std::string path_bytes = as_bytes(gl::lazy("os.fsencode")(tmp_path));
            const struct stat st =
                write_temp_file(fd, tmp_path, path_bytes, PyBytes_AS_STRING(data.ptr()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
            remember(g, tmp_path, path_bytes, st);
            self.attr("tmp_paths").attr("append")(tmp_path);
            return tmp_path;
        },
        "EncryptedLoader.load_encrypted_file(self, model_name, subdirectory)",
        py::arg("model_name"), py::arg("subdirectory"));
    gl::def_method(
        loader, "clean_tmp",
        [g](py::object self) {
            for (py::handle path : self.attr("tmp_paths")) {
                const std::string b = as_bytes(gl::lazy("os.fsencode")(path));
                if (::unlink(b.c_str()) != 0) gl::raise_os_error(errno, path);
                forget(g, path);
            }
        },
        "EncryptedLoader.clean_tmp(self)");

    gl::def(
        m, "list_available_models",
        [](py::object subdirectory) {
            py::object folder = gl::lazy("os.path.join")("zyvratoolkit", "STATE", "algorithms", "model_files");
            if (PyObject_IsTrue(subdirectory.ptr()) == 1) {
                folder = gl::lazy("os.path.join")(folder, subdirectory);
            }
            const std::string dir = as_bytes(gl::lazy("os.fsencode")(folder));
            std::vector<std::string> names;
            {
                py::gil_scoped_release nogil;
                namespace fs = std::filesystem;
                std::error_code ec;
                fs::directory_iterator it(fs::path(dir), ec), end;
                for (; !ec && it != end; it.increment(ec)) {
                    if (auto stem = zres::listed_model_name(it->path().filename().native())) {
                        names.push_back(std::move(*stem));
                    }
                }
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
            py::object fernet = gl::lazy("cryptography.fernet.Fernet")(key);  // a malformed key fails before the file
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
    gl::import("atexit").attr("register")(
        py::cpp_function([g]() { remove_made_files(g); }, py::name("_remove_made_files")));
}
