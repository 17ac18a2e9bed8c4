// zyvratoolkit.utils.service_link: the two services that reach outside the machine when a
// session is set up or a stored session is read: the release check against the package
// index and the short set-up log uploaded to the log service. HTTP goes through `requests`
// and release numbers through `packaging.version`, so errors and comparisons are the ones
// users of those libraries know.
//
// Settings are read from the environment at every call, never kept: ZYVRA_PACKAGE_INDEX_URL
// (scheme and host of the package index), ZYVRA_LOG_SERVICE_URL and ZYVRA_LOG_TOKEN (the log
// service and its access token). Without them nothing is sent. The token is put in one
// request header and nowhere else: not printed, not in an error text, not in a file or a
// module attribute; it goes out only over https or to this machine's loopback.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <zyvra/files/private_file.hpp>
#include <zyvra/net/address.hpp>

#include "binding.hpp"
#include "callables.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace znet = zyvra::net;
namespace zfiles = zyvra::files;

namespace {

constexpr const char* kIndexSetting = "ZYVRA_PACKAGE_INDEX_URL";
constexpr const char* kLogServiceSetting = "ZYVRA_LOG_SERVICE_URL";
constexpr const char* kLogTokenSetting = "ZYVRA_LOG_TOKEN";
constexpr const char* kIndexPath = "/pypi/zyvratoolkit/json";
constexpr const char* kPresignPath = "/rms/api/v3/generate-s3-presigned-url";
// How long the release check waits for the index and a session's set-up for its log upload.
// Module attributes (_index_timeout, _upload_wait), read at every call, so that tests can
// shorten them.
constexpr int kIndexTimeout = 3;
constexpr double kUploadWait = 20.0;

// The setting's text, or None when it is unset or empty.
py::object setting(gl::Namespace g, const char* name) {
    py::object value = g("os").attr("environ").attr("get")(name);
    if (value.is_none() || !gl::truth(value)) return py::none();
    return value;
}

// The base address with the path appended ("https://host/" and "https://host" alike).
py::str endpoint(py::handle base, const char* path) {
    return py::str(py::str(base).attr("rstrip")("/")) + py::str(path);
}

// Whether `url` may carry the token or the log file: parsed as the HTTP client parses it,
// so the host checked is the host the request would reach.
bool may_carry_secret(py::handle url) {
    try {
        py::object parts = gl::lazy("urllib3.util.parse_url")(url);
        py::object scheme = parts.attr("scheme");
        py::object host = parts.attr("host");
        if (scheme.is_none() || host.is_none()) return false;
        std::string h = gl::utf8(host.attr("lower")());
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        return znet::may_carry_secret(gl::utf8(scheme.attr("lower")()), h);
    } catch (py::error_already_set& e) {
        if (gl::is_exception(e)) return false;
        throw;
    }
}

// The keyword arguments that keep a request to this machine's loopback off every proxy the
// environment names (HTTP_PROXY, ALL_PROXY, ...): such a proxy would see the token or the log
// in clear. requests takes no proxy from the environment for a host the request's own
// no_proxy names, redirects to that host included. Other hosts keep the environment's proxies.
py::dict direct_to_loopback(py::handle url) {
    py::dict kwargs;
    py::object host = gl::lazy("urllib.parse.urlsplit")(url).attr("hostname");
    if (!host.is_none() && znet::is_loopback_host(gl::utf8(host))) {
        py::dict proxies;
        proxies["no_proxy"] = host;
        kwargs["proxies"] = proxies;
    }
    return kwargs;
}

// An access token must fit in a header value as it stands; the client's own complaint about
// one that does not would quote it whole.
bool is_header_safe(const std::string& token) {
    for (unsigned char c : token) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return !token.empty();
}

// Every log written and not yet removed, as (path, pid) in the module attribute _pending_logs:
// an upload still waiting for an answer when the interpreter exits leaves its log to the exit
// handler, which removes those of this process (a forked child leaves its parent's alone).
void remember_log(gl::Namespace g, py::handle file_path) {
    py::list(g("_pending_logs")).append(py::make_tuple(file_path, gl::lazy("os.getpid")()));
}

void forget_log(gl::Namespace g, py::handle file_path) {
    py::list pending = g("_pending_logs");
    for (std::size_t i = pending.size(); i-- > 0;) {
        if (py::object(py::tuple(pending[i])[0]).equal(py::reinterpret_borrow<py::object>(file_path)))
            pending.attr("__delitem__")(i);
    }
}

void remove_log(gl::Namespace g, py::handle file_path);

void remove_pending_logs(gl::Namespace g) {
    py::list pending = g("_pending_logs");
    py::object pid = gl::lazy("os.getpid")();
    for (py::handle h : py::list(pending.attr("copy")())) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(h);
        if (!py::object(entry[1]).equal(pid)) continue;
        try {
            remove_log(g, entry[0]);
        } catch (py::error_already_set& e) {
            if (!gl::is_exception(e)) throw;  // best effort at exit: nothing to report to
        }
    }
    pending.attr("clear")();
}

// Removes the log file and then its folder, if that is empty; what is already gone is
// skipped.
void remove_log(gl::Namespace g, py::handle file_path) {
    forget_log(g, file_path);
    py::object os = g("os");
    if (gl::truth(os.attr("path").attr("exists")(file_path))) os.attr("remove")(file_path);
    py::object folder = os.attr("path").attr("dirname")(file_path);
    if (gl::truth(os.attr("path").attr("exists")(folder)) &&
        py::len(os.attr("listdir")(folder)) == 0) {
        os.attr("rmdir")(folder);
    }
}

// The text encoding open() uses when it is given none.
py::object default_encoding() {
    if (gl::truth(gl::lazy("sys.flags").attr("utf8_mode"))) return py::str("utf-8");
    return gl::lazy("locale.getpreferredencoding")(false);
}

// Runs `f`, turning any error of the interpreter's Exception class (C++ errors included)
// into `fallback`; interruptions (KeyboardInterrupt, SystemExit) pass.
template <typename F>
py::object guarded(py::object fallback, F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        if (gl::is_exception(e)) return fallback;
        throw;
    } catch (const std::exception&) {
        return fallback;
    }
}

py::object check_latest_version(gl::Namespace g) {
    py::object index = setting(g, kIndexSetting);
    if (index.is_none()) return py::bool_(false);
    return guarded(py::bool_(false), [&]() -> py::object {
        py::object response = g("requests").attr("get")(endpoint(index, kIndexPath),
                                                         py::arg("timeout") = g("_index_timeout"));
        // The status is not looked at: an error page is not a release document anyway.
        py::object document = response.attr("json")();
        py::object latest = document[py::str("info")][py::str("version")];
        py::object installed = g("__version__");
        gl::print(py::str("Current version: {}").format(installed));
        py::object parse = g("version").attr("parse");
        if (parse(installed) < parse(latest)) {
            gl::print(py::str("We have released a new version. Please update your ZYVRAToolkit "
                              "to the latest version: {}")
                          .format(latest));
            return py::bool_(true);
        }
        return py::bool_(false);
    });
}

// The log goes into a new owner-only folder of its own in the system temporary folder:
// never a fixed name in the working directory, which could be a user's file, a planted
// link or another set-up's log.
py::tuple create_log_file(gl::Namespace g, py::object band_id) {
    py::object now = g("datetime").attr("now")();
    py::str stamp = now.attr("strftime")("%H:%M:%S %d/%m/%Y");
    py::str date_path = now.attr("strftime")("%Y_%m_%d_%H_%M_%S");
    py::str text = py::str("Zyvra Tool Kit log:\nVersion: {}\nBandID: {}\nDate: {}")
                       .format(py::str(g("__version__")), py::str(band_id), stamp);
    py::bytes data = text.attr("encode")(default_encoding());
    py::object folder = gl::lazy("tempfile.mkdtemp")(py::arg("prefix") = "zyvra-log-");
    py::object path = g("os").attr("path").attr("join")(folder, "log.txt");
    try {
        const std::string bytes = data;
        gl::call_core([&] {
            zfiles::write_private_file(py::bytes(gl::lazy("os.fsencode")(path)),
                                       {bytes.data(), bytes.size()});
        });
    } catch (...) {
        g("os").attr("rmdir")(folder);
        throw;
    }
    remember_log(g, path);
    return py::make_tuple(path, date_path);
}

py::tuple generate_s3_presigned_url(gl::Namespace g, py::object band_id) {
    py::object service = setting(g, kLogServiceSetting);
    py::object token = setting(g, kLogTokenSetting);
    if (service.is_none() || token.is_none()) return py::make_tuple(py::none(), py::none());
    py::str url = endpoint(service, kPresignPath);
    if (!may_carry_secret(url)) return py::make_tuple(py::none(), py::none());
    py::dict request = direct_to_loopback(url);
    if (!is_header_safe(gl::utf8(token))) {
        throw zyvra::ValueError(std::string(kLogTokenSetting) +
                                " is not a usable access token: it may hold only visible ASCII "
                                "characters (no blanks or line breaks)");
    }
    py::dict headers;
    headers["Authorization"] = py::str("Bearer ") + py::str(token);
    headers["Accept"] = "*/*";
    headers["Accept-Encoding"] = "gzip, deflate, br";
    headers["Connection"] = "keep-alive";
    headers["User-Agent"] = "PostmanRuntime/7.43.0";

    py::tuple made = g("create_log_file")(band_id);
    if (made.size() != 2) throw zyvra::ValueError("create_log_file must return two values");
    py::object log_file_path = made[0];
    py::object date_path = made[1];
    try {
        // The band id is one segment of the storage path, so a "/" in it must not add one.
        py::str band = py::str(band_id).attr("replace")("/", "_");
        py::dict entry;
        entry["filePath"] = py::str("zyvra_toolkit/{}/{}_log.txt").format(band, date_path);
        py::list body;
        body.append(entry);
        request["headers"] = headers;
        request["json"] = body;
        py::object response = gl::call_outliving_interpreter(g("requests").attr("post"),
                                                             py::make_tuple(url), request);
        if (py::int_(response.attr("status_code")).equal(py::int_(200))) {
            return py::make_tuple(response.attr("json")(), log_file_path);
        }
    } catch (py::error_already_set&) {
        remove_log(g, log_file_path);
        throw;
    } catch (const std::exception&) {
        remove_log(g, log_file_path);
        throw;
    }
    remove_log(g, log_file_path);
    return py::make_tuple(py::none(), py::none());
}

py::object upload_file_to_s3(gl::Namespace g, py::object presigned_url, py::object file_path) {
    return guarded(py::bool_(false), [&]() -> py::object {
        if (!may_carry_secret(presigned_url)) return py::bool_(false);
        py::object file = gl::lazy("builtins.open")(file_path, "rb");
        try {
            py::dict request = direct_to_loopback(presigned_url);
            request["data"] = file;
            py::object response = gl::call_outliving_interpreter(
                g("requests").attr("put"), py::make_tuple(presigned_url), request);
            if (!py::int_(response.attr("status_code")).equal(py::int_(200))) {
                file.attr("close")();
                return py::bool_(false);
            }
            try {
                remove_log(g, file_path);
            } catch (py::error_already_set& e) {
                if (!gl::is_exception(e)) throw;
                gl::print(py::str("Error deleting file {}: {}").format(file_path, e.value()));
            }
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        } catch (const std::exception&) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        return py::bool_(true);
    });
}

// The body of the upload thread. Whatever comes of the exchange, the log it wrote is gone
// when it ends: a log outlives no attempt. The thread is a daemon, so the process may end
// while it waits for the service: the two requests, where it waits, hold it there once the
// interpreter finalises, and the handlers on its way take errors only, never the unwinding
// of a thread that the interpreter ends, which must touch no Python object.
void upload_task(gl::Namespace g, py::object band_id) {
    py::tuple result = g("generate_s3_presigned_url")(band_id);
    if (result.size() != 2) throw zyvra::ValueError("expected two values");
    py::object response_data = result[0];
    py::object log_file_path = result[1];
    if (log_file_path.is_none() || !gl::truth(log_file_path)) return;
    try {
        if (gl::truth(response_data) && py::len(response_data) > 0) {
            py::object presigned_url = response_data[py::int_(0)][py::str("url")];
            g("upload_file_to_s3")(presigned_url, log_file_path);
        }
    } catch (py::error_already_set&) {
        remove_log(g, log_file_path);
        throw;
    } catch (const std::exception&) {
        remove_log(g, log_file_path);
        throw;
    }
    remove_log(g, log_file_path);
}

const char* const kCheckDoc = R"(check_latest_version()

Ask the package index for the newest release of zyvratoolkit and compare it with the
installed one (ZYVRA_PACKAGE_INDEX_URL names the index; unset, nothing is asked).

Returns:
    bool: True when the index holds a strictly newer release; False otherwise, failures
    included
)";

const char* const kCreateDoc = R"(create_log_file(band_id)

Write the set-up log (release, band id, time) as log.txt in a new private folder of the
system temporary folder.

Returns:
    tuple: (log_file_path, date_path)
)";

const char* const kGenerateDoc = R"(generate_s3_presigned_url(band_id)

Write the set-up log and ask the log service (ZYVRA_LOG_SERVICE_URL, ZYVRA_LOG_TOKEN) for an
upload address for it.

Returns:
    tuple: (the service's JSON answer, log_file_path) when it answers 200; (None, None)
    otherwise, and when the settings are missing or the address is not https or loopback
)";

const char* const kUploadDoc = R"(upload_file_to_s3(presigned_url, file_path)

Send a file to an upload address with one HTTP PUT; on success remove the file and its
folder if that is left empty.

Returns:
    bool: True when the upload was answered 200
)";

const char* const kThreadDoc = R"(upload_log_file_in_thread(band_id)

Upload the set-up log on a background daemon thread and wait for it at most 20 seconds.
)";

}  // namespace

ZYVRA_MODULE(service_link, m) {
    m.doc() =
        "The release check against the package index and the upload of a short set-up log to\n"
        "the log service.";
    gl::bind(m, "os", gl::import("os"));
    gl::bind(m, "requests", gl::import("requests"));
    gl::bind(m, "threading", gl::import("threading"));
    gl::bind(m, "version", gl::import("packaging.version"));
    gl::bind(m, "__version__", gl::import_name("zyvratoolkit", "__version__"));
    gl::bind(m, "datetime", gl::import("datetime").attr("datetime"));
    const gl::Namespace g(m);
    gl::bind(m, "_pending_logs", py::list());
    gl::bind(m, "_index_timeout", py::int_(kIndexTimeout));
    gl::bind(m, "_upload_wait", py::float_(kUploadWait));
    // At interpreter exit, and from a session's stop, which ends the process without it.
    py::cpp_function cleanup([g]() { remove_pending_logs(g); }, py::name("_remove_pending_logs"));
    gl::bind(m, "_remove_pending_logs", cleanup);
    gl::import("atexit").attr("register")(cleanup);

    gl::def(
        m, "check_latest_version", [g]() { return check_latest_version(g); }, kCheckDoc);
    gl::def(
        m, "create_log_file", [g](py::object band_id) { return create_log_file(g, band_id); },
        kCreateDoc, py::arg("band_id"));
    gl::def(
        m, "generate_s3_presigned_url",
        [g](py::object band_id) { return generate_s3_presigned_url(g, band_id); }, kGenerateDoc,
        py::arg("band_id"));
    gl::def(
        m, "upload_file_to_s3",
        [g](py::object presigned_url, py::object file_path) {
            return upload_file_to_s3(g, presigned_url, file_path);
        },
        kUploadDoc, py::arg("presigned_url"), py::arg("file_path"));
    gl::def(
        m, "upload_log_file_in_thread",
        [g](py::object band_id) {
            py::cpp_function task([g, band_id]() { upload_task(g, band_id); },
                                  py::name("upload_task"));
            py::object thread = g("threading").attr("Thread")(py::arg("target") = task);
            thread.attr("daemon") = true;
            thread.attr("start")();
            thread.attr("join")(g("_upload_wait"));
        },
        kThreadDoc, py::arg("band_id"));
}
