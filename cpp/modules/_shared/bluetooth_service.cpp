#include "bluetooth_service.hpp"

#include "coroutine.hpp"
#include "errors.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace zyvra::bluetooth_service {

bool is_unreachable(const py::error_already_set& e) { return gl::is_os_error(e); }

void raise_scan_error(const py::error_already_set& e) {
    if (!is_unreachable(e)) throw e;
    const py::object value = e.value();
    const py::object type = py::type::of(value);
    const py::object err = py::getattr(value, "errno", py::none());
    gl::raise_instance(err.is_none() ? type(kUnreachable) : type(err, kUnreachable));
}

}  // namespace zyvra::bluetooth_service
