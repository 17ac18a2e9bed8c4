// zyvratoolkit._core_record: a private module that exposes the sample files' portable space
// reservation, which the recorder takes only on systems or file systems without a reservation
// request of their own, so that the tests (tests/record/test_record_reserve.py) run it on any
// system; not part of the package's interface.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <zyvra/core/errors.hpp>
#include <zyvra/record/sample_file.hpp>

#include "glue.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

PYBIND11_MODULE(_core_record, m) {
    gl::ModuleScope scope;
    gl::def(
        m, "reserve_by_writing",
        [](const std::string& path, std::size_t offset, std::size_t length) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) throw zyvra::record::FileError(errno, path);
            try {
                zyvra::record::reserve_by_writing(fd, offset, length, path);
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
        },
        "reserve_by_writing(path, offset, length)");
}
