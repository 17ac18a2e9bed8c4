#include "cleaning_blocks.hpp"

#include "artefact_cleaner.hpp"

#include <arrays.hpp>

namespace zyvra::glue {

namespace {

// Whether the array `values` lies in work's buffer (a view of it): such a result is written
// back by numpy, which handles overlapping copies.
bool inside(const py::array& work, const Float64View& values) {
    const double* begin = data_of<double>(work);
    const double* end = begin + work.size();
    return values.data() >= begin && values.data() < end;
}

}  // namespace

ArtefactCleaner* plain_cleaner(py::handle obj) {
    if (!py::isinstance<ArtefactCleaner>(obj)) return nullptr;
    if (!py::type::handle_of(obj).is(py::type::of<ArtefactCleaner>())) return nullptr;
    py::object dict = py::getattr(obj, "__dict__", py::none());
    if (!dict.is_none() && py::reinterpret_borrow<py::dict>(dict).contains("transform"))
        return nullptr;
    return &obj.cast<ArtefactCleaner&>();
}

void assign_row(const py::array& work, py::ssize_t row, py::handle values) {
    const py::ssize_t n = work.shape(1);
    if (Float64View::readable_in_place(values)) {
        Float64View v(values);
        if (v.ndim() == 1 && static_cast<py::ssize_t>(v.shape(0)) == n && !inside(work, v)) {
            double* dst = data_of<double>(work) + row * n;
            const double* src = v.data();
            const std::ptrdiff_t step = v.stride(0);
            for (py::ssize_t k = 0; k < n; ++k) dst[k] = src[k * step];
            return;
        }
    }
    work.attr("__setitem__")(py::int_(row), values);
}

void transform_blocks(const py::array& work, py::handle cleaner, py::ssize_t length) {
    if (length <= 0) return;
    const py::ssize_t rows = work.shape(0), n = work.shape(1);
    if (ArtefactCleaner* own = plain_cleaner(cleaner)) {
        // The class's own transform is pure, so cleaning each block where it lies is the
        // same as handing out views and writing the results back.
        double* base = data_of<double>(work);
        for (py::ssize_t i = 0; i + length <= n; i += length) {
            own->clamp.transform(body::ConstBlock(base + i, rows, length, Eigen::OuterStride<>(n)),
                                 body::Block(base + i, rows, length, Eigen::OuterStride<>(n)));
        }
        return;
    }
    for (py::ssize_t i = 0; i + length <= n; i += length) {
        py::tuple index = py::make_tuple(py::ellipsis(), py::slice(i, i + length, 1));
        py::object block = work[index];
        py::object cleaned = cleaner.attr("transform")(block);
        if (Float64View::readable_in_place(cleaned)) {
            Float64View v(cleaned);
            if (v.ndim() == 2 && static_cast<py::ssize_t>(v.shape(0)) == rows &&
                static_cast<py::ssize_t>(v.shape(1)) == length && !inside(work, v)) {
                double* dst = data_of<double>(work) + i;
                for (py::ssize_t r = 0; r < rows; ++r) {
                    const double* src = v.data() + r * v.stride(0);
                    const std::ptrdiff_t step = v.stride(1);
                    for (py::ssize_t k = 0; k < length; ++k) dst[r * n + k] = src[k * step];
                }
                continue;
            }
        }
        work[index] = cleaned;
    }
}

}  // namespace zyvra::glue
