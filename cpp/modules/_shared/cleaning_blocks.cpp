/*
 * Filters a channels-by-samples array row by row into a fresh float64 array, then cleans that
 * array in place, block after block in time order. clean_online allocates the array, passes each
 * filtered row to assign_row and finally runs transform_blocks. Both writers copy a float64 result
 * straight across when its shape fits exactly and it does not start inside the destination; other
 * results go through numpy's item assignment. The pointer arithmetic relies on C order, with
 * sample k of row r at r * n + k.
 */
#include "cleaning_blocks.hpp"

#include "artefact_cleaner.hpp"

#include <arrays.hpp>
#include <convert.hpp>
#include <numbers.hpp>
#include <string>
#include <zyvra/core/errors.hpp>

namespace zyvra::cleaning_blocks {

namespace gl = zyvra::glue;

namespace {

// Whether the array `values` lies in work's buffer (a view of it): such a result is written
// back by numpy, which handles overlapping copies.
bool inside(const py::array& work, const gl::Float64View& values) {
    const double* begin = gl::data_of<double>(work);
    const double* end = begin + work.size();
    // The address of the first element is enough: a view of work has that element in the buffer
    // too, whichever way its strides run.
    return values.data() >= begin && values.data() < end;
}

// The instance's cleaner when `obj` is an ASR whose transform is the class's own (not a
// subclass, no transform set on the instance); null otherwise.
ArtefactCleaner* plain_cleaner(py::handle obj) {
    if (!py::isinstance<ArtefactCleaner>(obj)) return nullptr;
    if (!py::type::handle_of(obj).is(py::type::of<ArtefactCleaner>())) return nullptr;
    // An instance without a __dict__ gives None here and so has no transform of its own to look
    // for.
    py::object dict = py::getattr(obj, "__dict__", py::none());
    if (!dict.is_none() && py::reinterpret_borrow<py::dict>(dict).contains("transform"))
        return nullptr;
    return &obj.cast<ArtefactCleaner&>();
}

}  // namespace

void assign_row(const py::array& work, py::ssize_t row, py::handle values) {
    const py::ssize_t n = work.shape(1);
    if (gl::Float64View::readable_in_place(values)) {
        gl::Float64View v(values);
        if (v.ndim() == 1 && static_cast<py::ssize_t>(v.shape(0)) == n && !inside(work, v)) {
            double* dst = gl::data_of<double>(work) + row * n;
            const double* src = v.data();
            const std::ptrdiff_t step = v.stride(0);
            // The step counts doubles, not bytes, so a row taken from a column of a C-ordered m ×
            // 3 array is read with step 3.
            for (py::ssize_t k = 0; k < n; ++k) dst[k] = src[k * step];
            return;
        }
    }
    work.attr("__setitem__")(py::int_(row), values);
}

void transform_blocks(const py::array& work, py::handle cleaner, py::ssize_t length) {
    // A length of zero would never advance the loops below.
    if (length <= 0) return;
    const py::ssize_t rows = work.shape(0), n = work.shape(1);
    if (ArtefactCleaner* own = plain_cleaner(cleaner)) {
        // The class's own transform is pure, so cleaning each block where it lies is the
        // same as handing out views and writing the results back.
        double* base = gl::data_of<double>(work);
        // With n = 10 and length = 4 the blocks start at 0 and 4; samples 8 and 9 stay as they
        // are.
        for (py::ssize_t i = 0; i + length <= n; i += length) {
            // Input and output map the same memory. The outer stride is n, not length, because
            // consecutive channels of a block lie a full row apart in work.
            own->clamp.transform(body::ConstBlock(base + i, rows, length, Eigen::OuterStride<>(n)),
                                 body::Block(base + i, rows, length, Eigen::OuterStride<>(n)));
        }
        return;
    }
    for (py::ssize_t i = 0; i + length <= n; i += length) {
        py::tuple index = py::make_tuple(py::ellipsis(), py::slice(i, i + length, 1));
        py::object block = work[index];
        py::object cleaned = cleaner.attr("transform")(block);
        if (gl::Float64View::readable_in_place(cleaned)) {
            gl::Float64View v(cleaned);
            if (v.ndim() == 2 && static_cast<py::ssize_t>(v.shape(0)) == rows &&
                static_cast<py::ssize_t>(v.shape(1)) == length && !inside(work, v)) {
                double* dst = gl::data_of<double>(work) + i;
                for (py::ssize_t r = 0; r < rows; ++r) {
                    // Both strides come from the result, so a transposed or Fortran-ordered one is
                    // copied correctly without a temporary.
                    const double* src = v.data() + r * v.stride(0);
                    const std::ptrdiff_t step = v.stride(1);
                    for (py::ssize_t k = 0; k < length; ++k) dst[r * n + k] = src[k * step];
                }
                continue;
            }
        }
        // A result of another shape or type, or one that overlaps work, ends here, where numpy
        // broadcasts, converts or raises.
        work[index] = cleaned;
    }
}

py::array clean_online(py::handle data, py::handle fs, py::handle filters, py::handle cleaner,
                       py::handle window_s) {
    py::object source = gl::is_ndarray(data) ? py::reinterpret_borrow<py::object>(data)
                                         : py::object(gl::as_array(data));
    py::array arr = py::reinterpret_borrow<py::array>(source);
    if (arr.ndim() != 2)
        throw zyvra::ValueError("data must be a 2-D array (channels by samples), got " +
                                std::to_string(arr.ndim()) + "-D");
    const py::ssize_t rows = arr.shape(0), n = arr.shape(1);
    py::array work = gl::new_array<double>({rows, n});
    if (filters.is_none()) {
        gl::Float64View(arr).copy_to(gl::data_of<double>(work));
    } else {
        for (py::ssize_t r = 0; r < rows; ++r) {
            // The chain is looked up by row number, so filters needs an entry for each channel.
            py::object chain = filters[py::int_(r)];
            py::object row = arr[py::int_(r)];
            assign_row(work, r, chain.attr("filter_data")(row));
        }
    }
    // Without a cleaner, fs and window_s are never read.
    if (!cleaner.is_none()) transform_blocks(work, cleaner, gl::window_length(fs, window_s));
    return work;
}

}  // namespace zyvra::cleaning_blocks
