// pybind11 type casters for the core's own vocabulary, so a module function can take and
// return core types directly and its binding stays a plain def:
//   std::span<const std::uint8_t> (link::PacketView)  <- bytes, bytearray, memoryview, uint8
//                                                        arrays, lists of byte values
//   std::span<const double>                           <- any 0-d or 1-d array-like of numbers
//                                                     -> a new float64 array
//   dsp::TransferFunction                             <-> (b, a), two float64 arrays
// Inputs are read in place when their layout allows (see arrays.hpp) and held by the caster
// for the duration of the call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <zyvra/dsp/filter_design.hpp>

#include "arrays.hpp"

namespace pybind11::detail {

template <>
struct type_caster<std::span<const std::uint8_t>> {
    PYBIND11_TYPE_CASTER(std::span<const std::uint8_t>, const_name("bytes"));

    bool load(handle src, bool convert) {
        if (!convert && !zyvra::glue::ByteView::has_buffer(src)) return false;
        view_.emplace(src);
        value = view_->span();
        return true;
    }

    static handle cast(std::span<const std::uint8_t> s, return_value_policy, handle) {
        return bytes(reinterpret_cast<const char*>(s.data()), s.size()).release();
    }

private:
    std::optional<zyvra::glue::ByteView> view_;
};

template <>
struct type_caster<std::span<const double>> {
    PYBIND11_TYPE_CASTER(std::span<const double>, const_name("numpy.ndarray[float64]"));

    bool load(handle src, bool convert) {
        if (!convert && !zyvra::glue::Float64View::readable_in_place(src)) return false;
        view_.emplace(src);
        if (view_->ndim() > 1) return false;
        if (view_->c_contiguous()) {
            value = view_->span();
        } else {
            copy_.resize(view_->size());
            view_->copy_to(copy_.data());
            value = copy_;
        }
        return true;
    }

    static handle cast(std::span<const double> s, return_value_policy, handle) {
        return zyvra::glue::array_of(s).release();
    }

private:
    std::optional<zyvra::glue::Float64View> view_;
    std::vector<double> copy_;
};

template <>
struct type_caster<zyvra::dsp::TransferFunction> {
    PYBIND11_TYPE_CASTER(zyvra::dsp::TransferFunction, const_name("tuple[numpy.ndarray, "
                                                                  "numpy.ndarray]"));

    bool load(handle src, bool convert) {
        if (!isinstance<sequence>(src) || isinstance<str>(src)) return false;
        auto seq = reinterpret_borrow<sequence>(src);
        if (seq.size() != 2) return false;
        type_caster<std::span<const double>> b, a;
        if (!b.load(seq[0], convert) || !a.load(seq[1], convert)) return false;
        const std::span<const double> bs = b, as = a;
        value.b.assign(bs.begin(), bs.end());
        value.a.assign(as.begin(), as.end());
        return true;
    }

    static handle cast(const zyvra::dsp::TransferFunction& tf, return_value_policy, handle) {
        return make_tuple(zyvra::glue::array_of(tf.b), zyvra::glue::array_of(tf.a)).release();
    }
};

}  // namespace pybind11::detail
