#include "gaze_binding.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/dsp/moments.hpp>
#include <zyvra/eye/gaze.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "fastcall.hpp"
#include "namespace.hpp"
#include "pyrules.hpp"
#include "sliding_filters.hpp"
#include "unpack.hpp"

namespace zyvra::gaze_binding {

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace eye = zyvra::eye;
namespace dsp = zyvra::dsp;

namespace {


// The names a call looks up, each made once (a string's hash is then kept with it).
struct Keys {
    gl::Name mapping{"EYE_GAZE_MAPPING"}, unknown{"Unknown Gaze"}, leftward{"Leftward Gaze"},
        rightward{"Rightward Gaze"}, candidates{"get_candidate_eye_movements"},
        direction{"get_lateral_gaze_direction"}, base{"base_filter_eog"}, left{"eogl_filter"},
        right{"eogr_filter"}, filter_data{"filter_data"}, append{"append"},
        min_duration{"min_duration"}, max_duration{"max_duration"}, min_amp{"min_threshold_amp"},
        max_amp{"max_threshold_amp"}, soft_zc{"soft_zc_threshold"};
};

void require_equal_lengths(std::size_t left, std::size_t right) {
    if (left != right)
        throw zyvra::ValueError("operands could not be broadcast together with shapes (" +
                                std::to_string(left) + ",) (" + std::to_string(right) + ",) ");
}

// A window of one channel: numpy's arithmetic is the first thing that touches it.
gl::OneChannel window(py::handle x, const char* name) {
    return gl::OneChannel(x, name, gl::numeric_window_conversion);
}

py::object gaze_code(const gl::Namespace& g, const Keys& k, eye::Gaze gaze) {
    const py::object mapping = g(k.mapping);
    py::object code = mapping[k.unknown];
    if (gaze == eye::Gaze::leftward) code = mapping[k.leftward];
    if (gaze == eye::Gaze::rightward) code = mapping[k.rightward];
    return code;
}

py::array new_doubles(std::span<const double> values) { return gl::array_of(values); }

// The candidate thresholds as passed, kept as objects for a rebound candidate function.
struct Thresholds {
    py::object min_duration, max_duration, min_amp, max_amp, soft_zc;

    eye::CandidateBounds bounds() const {
        return {gl::to_float(min_duration), gl::to_float(max_duration), gl::to_float(min_amp),
                gl::to_float(max_amp), gl::to_float(soft_zc)};
    }
    py::dict keywords(const Keys& k) const {
        py::dict kw;
        kw[k.min_duration] = min_duration;
        kw[k.max_duration] = max_duration;
        kw[k.min_amp] = min_amp;
        kw[k.max_amp] = max_amp;
        kw[k.soft_zc] = soft_zc;
        return kw;
    }
};

void print_crossings(std::span<const std::size_t> at) {
    py::array out = gl::new_array<std::int64_t>({static_cast<py::ssize_t>(at.size())});
    std::int64_t* d = gl::data_of<std::int64_t>(out);
    for (std::size_t i = 0; i < at.size(); ++i) d[i] = static_cast<std::int64_t>(at[i]);
    gl::print("zero_crossing_points: ", out);
}

void print_region_peak(double peak) {
    gl::print("Max biên độ np.max(np.abs(eogl_seg[zc0:zc1])): ", gl::float64_scalar(peak));
}

// `rate` is the caller's rate as its entry point's glue reader gave it.
std::vector<eye::Endpoints> find_candidates(std::span<const double> left,
                                            std::span<const double> right, double rate,
                                            double window_start, const eye::CandidateBounds& b,
                                            bool gesture) {
    eye::CandidateTrace trace{print_crossings, print_region_peak};
    std::vector<eye::Endpoints> found = eye::candidate_eye_movements(
        left, right, rate, window_start, b, gesture ? &trace : nullptr);
    // (zc1 - zc0) / fs divides numpy's integers: a zero rate gives every region an infinite
    // duration, with numpy's warning, whenever there is a region to time.
    if (rate == 0 && eye::zero_crossings(left, b.soft_zc_threshold).size() >= 2)
        gl::warn(zyvra::Warning::divide_by_zero);
    return found;
}

py::array endpoints_array(const std::vector<eye::Endpoints>& rows) {
    if (rows.empty()) return gl::new_array<double>({0});
    py::array out = gl::new_array<double>({static_cast<py::ssize_t>(rows.size()), 2});
    double* d = gl::data_of<double>(out);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        d[2 * i] = rows[i].start;
        d[2 * i + 1] = rows[i].stop;
    }
    return out;
}

// A candidate's two ends: as numbers for the grouping rules, as objects for the lists.
struct Candidate {
    double start, stop;
    py::object start_obj, stop_obj;
};

// What the module's chains give for one window: base_l, base_r, band_l and band_r (in that
// order), filtered here into `runs` when the windowed filters take the chains together, else
// the arrays their filter_data gave.
class FilteredWindow {
public:
    // Output k as samples (an array given by a chain read as a channel named `name`).
    std::span<const double> span(int k, const char* name) {
        if (runs) return {runs.get() + static_cast<std::size_t>(k) * n, n};
        if (!views[k]) views[k].emplace(objects[k], name);
        return views[k]->span();
    }
    // Output k as an array (made from the samples when they were filtered here).
    py::object object(int k) {
        if (!objects[k]) objects[k] = gl::array_of(span(k, ""));
        return objects[k];
    }
    // len() of the left band-pass output.
    std::size_t band_length() { return runs ? n : py::len(objects[2]); }

    std::size_t n = 0;
    // Four outputs of n samples, then the two demeaned channels; null when the chains' own
    // arrays are used. (Not a vector: nothing here needs the zeros it would write first.)
    std::unique_ptr<double[]> runs;
    py::object objects[4];

private:
    std::optional<gl::OneChannel> views[4];
};

// What the candidate function of the module gives for the band-passed pair: the module's own
// one runs here on `rate` (fs_obj as the entry point's glue reader read it); a rebound one is
// called with the caller's fs_obj and its rows taken apart.
std::vector<Candidate> window_candidates(const gl::Namespace& g, const Keys& k, py::handle own,
                                         FilteredWindow& f, py::handle fs_obj, double rate,
                                         double window_start, const Thresholds& th,
                                         const eye::CandidateBounds& bounds, bool gesture) {
    std::vector<Candidate> out;
    if (g.still_binds(k.candidates, own)) {
        const std::span<const double> l = f.span(2, "eogl_seg"), r = f.span(3, "eogr_seg");
        for (const eye::Endpoints& e : find_candidates(l, r, rate, window_start, bounds, gesture))
            out.push_back({e.start, e.stop, gl::float64_scalar(e.start), gl::float64_scalar(e.stop)});
        return out;
    }
    const py::object rows =
        g(k.candidates)(f.object(2), f.object(3), fs_obj, window_start, **th.keywords(k));
    if (py::len(rows) == 0) return out;
    for (py::handle row : rows) {
        const auto ends = gl::unpack<2>(row);
        out.push_back({gl::to_float(ends[0]), gl::to_float(ends[1]), ends[0], ends[1]});
    }
    return out;
}

// A deflection segment: the samples of a notch-filtered channel in range, less the first.
std::vector<double> deflection(std::span<const double> x, eye::SampleRange r) {
    if (r.stop <= r.start)
        throw zyvra::IndexError("index 0 is out of bounds for axis 0 with size 0");
    std::vector<double> seg(x.begin() + static_cast<std::ptrdiff_t>(r.start),
                            x.begin() + static_cast<std::ptrdiff_t>(r.stop));
    const double first = seg.front();
    for (double& v : seg) v -= first;
    return seg;
}

py::object movement_direction(const gl::Namespace& g, const Keys& k, py::handle own,
                              const std::vector<double>& l, const std::vector<double>& r) {
    if (g.still_binds(k.direction, own)) return gaze_code(g, k, eye::lateral_gaze_direction(l, r));
    return g(k.direction)(new_doubles(l), new_doubles(r));
}

struct Functions {
    py::object direction, candidates;
    // The windowed filters' chains.filter_data(window) in turn, which runs chains of their own
    // filters together (the recursions of the channels overlap), and the same for C++ runs.
    py::object filter_in_turn;
    const sliding_filters::JointFilterApi* joint;
    std::shared_ptr<const Keys> keys;
};

// Both paths of the module's chains on the demeaned window, in the chains' order: the one
// notch chain on left then right, then each channel's band-pass.
void filter_window(const gl::Namespace& g, const Functions& own, std::span<const double> left,
                   std::span<const double> right, FilteredWindow& f) {
    const Keys& k = *own.keys;
    const py::object base = g(k.base), band_l = g(k.left), band_r = g(k.right);
    const std::size_t n = left.size();
    f.n = n;
    f.runs.reset(new double[6 * n]);
    double* dl = f.runs.get() + 4 * n;
    double* dr = dl + n;
    dsp::subtract_mean(left, dl);
    dsp::subtract_mean(right, dr);
    if (own.joint) {
        const py::handle chains[4] = {base, base, band_l, band_r};
        const double* windows[4] = {dl, dr, dl, dr};
        const std::size_t lengths[4] = {n, n, n, n};
        double* outputs[4] = {f.runs.get(), f.runs.get() + n, f.runs.get() + 2 * n,
                              f.runs.get() + 3 * n};
        const int done = own.joint->filter({4, chains, windows, lengths, outputs});
        if (done < 0) throw py::error_already_set();
        if (done) return;
    }
    const py::array al = gl::array_of(std::span<const double>(dl, n)),
                    ar = gl::array_of(std::span<const double>(dr, n));
    const py::tuple out = own.filter_in_turn(py::make_tuple(base, base, band_l, band_r),
                                             py::make_tuple(al, ar, al, ar));
    for (int i = 0; i < 4; ++i) f.objects[i] = out[static_cast<std::size_t>(i)];
    f.runs.reset();
}

py::tuple detect_gaze(const gl::Namespace& g, const Functions& own, py::handle eogl, py::handle eogr,
                      py::handle fs_obj, py::object group_endpoints, py::object groupings,
                      py::object prev, py::handle window_time_offset, py::handle min_dist_obj,
                      const Thresholds& th) {
    // Everything that can be refused is refused before the chains move.
    const gl::OneChannel left = window(eogl, "eogl"), right = window(eogr, "eogr");
    require_equal_lengths(left.span().size(), right.span().size());
    const double fs = gl::rate_for_division(fs_obj, gl::time_before_rate);
    const double offset = gl::to_float(window_time_offset);
    double prev_stop = gl::to_float(prev);
    const eye::GroupRule rule{gl::to_float(min_dist_obj), false};
    const eye::CandidateBounds bounds = th.bounds();
    const Keys& k = *own.keys;

    FilteredWindow f;
    filter_window(g, own, left.span(), right.span(), f);
    const double window_start = offset - static_cast<double>(f.band_length()) / fs;
    if (fs == 0) gl::warn(zyvra::Warning::divide_by_zero);  // numpy's zero: n / fs is inf
    const std::vector<Candidate> found = window_candidates(g, k, own.candidates, f, fs_obj, fs,
                                                           window_start, th, bounds, false);
    py::list gaze_ids;
    if (found.empty()) return py::make_tuple(gaze_ids, group_endpoints, groupings, prev);

    const std::span<const double> base_l = f.span(0, "eogl"), base_r = f.span(1, "eogr");
    for (const Candidate& c : found) {
        const bool open = py::len(group_endpoints) > 0;
        std::optional<double> last_stop;
        if (open) last_stop = gl::to_float(group_endpoints[py::int_(-1)][py::int_(-1)]);
        switch (eye::group_step(c.start, c.stop, prev_stop, last_stop, rule)) {
            case eye::GroupStep::open: {
                if (open)
                    groupings.attr(k.append)(
                        py::list(py::make_tuple(group_endpoints[py::int_(0)][py::int_(0)],
                                                group_endpoints[py::int_(-1)][py::int_(1)])));
                const auto rl =
                    eye::deflection_range(c.start, c.stop, window_start, fs, base_l.size());
                const auto rr =
                    eye::deflection_range(c.start, c.stop, window_start, fs, base_r.size());
                const std::vector<double> dl = deflection(base_l, rl);
                const std::vector<double> dr = deflection(base_r, rr);
                gaze_ids.append(movement_direction(g, k, own.direction, dl, dr));
                py::list opened;
                opened.append(py::list(py::make_tuple(c.start_obj, c.stop_obj)));
                group_endpoints = opened;
                prev = c.stop_obj;
                prev_stop = c.stop;
                break;
            }
            case eye::GroupStep::covered:
                break;
            case eye::GroupStep::join:
                group_endpoints.attr(k.append)(py::list(py::make_tuple(c.start_obj, c.stop_obj)));
                prev = c.stop_obj;
                prev_stop = c.stop;
                break;
        }
    }
    return py::make_tuple(gaze_ids, group_endpoints, groupings, prev);
}

// The gesture edition: the same filtering, then a fresh grouping from time 0 of the window,
// groups never closed, and the codes alone.
py::list detect_gaze_gesture(const gl::Namespace& g, const Functions& own, py::handle eogl,
                             py::handle eogr, py::handle fs_obj, py::handle min_dist_obj,
                             const Thresholds& th) {
    const gl::OneChannel left = window(eogl, "eogl"), right = window(eogr, "eogr");
    require_equal_lengths(left.span().size(), right.span().size());
    const double fs = gl::rate_for_numpy(fs_obj);
    const eye::GroupRule rule{gl::to_float(min_dist_obj), true};
    const eye::CandidateBounds bounds = th.bounds();
    const Keys& k = *own.keys;

    FilteredWindow f;
    filter_window(g, own, left.span(), right.span(), f);
    const std::vector<Candidate> found =
        window_candidates(g, k, own.candidates, f, fs_obj, fs, 0.0, th, bounds, true);
    gl::print("CANDIDATE NUM: ", py::int_(found.size()));
    py::list gaze_ids;
    if (found.empty()) return gaze_ids;

    const std::span<const double> base_l = f.span(0, "eogl"), base_r = f.span(1, "eogr");
    double prev_stop = 0;
    std::optional<double> last_stop;
    for (const Candidate& c : found) {
        switch (eye::group_step(c.start, c.stop, prev_stop, last_stop, rule)) {
            case eye::GroupStep::open: {
                const auto rl =
                    eye::deflection_range(c.start, c.stop, 0.0, fs, base_l.size());
                const auto rr =
                    eye::deflection_range(c.start, c.stop, 0.0, fs, base_r.size());
                const std::vector<double> dl = deflection(base_l, rl);
                const std::vector<double> dr = deflection(base_r, rr);
                gl::print("eogl_deflection_data, eogr_deflection_data: ", py::make_tuple(dl.size()),
                          py::make_tuple(dr.size()));
                gaze_ids.append(movement_direction(g, k, own.direction, dl, dr));
                last_stop = c.stop;
                prev_stop = c.stop;
                break;
            }
            case eye::GroupStep::covered:
                break;
            case eye::GroupStep::join:
                last_stop = c.stop;
                prev_stop = c.stop;
                break;
        }
    }
    return gaze_ids;
}

}  // namespace

py::object gaze_code(const gl::Namespace& g, eye::Gaze gaze) {
    static const Keys* keys = new Keys();  // made under the GIL; never freed, as the modules
    return gaze_code(g, *keys, gaze);
}

void bind_gaze_params(py::module_& m) {
    gl::bind(m, "gaze_window_len_s", py::int_(4));
    gl::bind(m, "gaze_window_stride_s", py::float_(0.5));
    // Interned keys, as the names of a def's parameters are: a call passing the table as
    // keywords (detect_gaze(..., **params)) finds each parameter by identity.
    static constinit gl::Name min_dist("min_dist_from_prev"), min_duration("min_duration"),
        max_duration("max_duration"), min_amp("min_threshold_amp"),
        max_amp("max_threshold_amp"), soft_zc("soft_zc_threshold");
    py::dict params;
    params[min_dist.get()] = py::float_(0.75);
    params[min_duration.get()] = py::float_(0.25);
    params[max_duration.get()] = py::float_(3.0);
    params[min_amp.get()] = py::int_(30);
    params[max_amp.get()] = py::int_(100);
    params[soft_zc.get()] = py::int_(0);
    gl::bind(m, "lf5_rf6_gaze_params", params);
}

void bind_direction_tables(py::module_& m) {
    py::dict mapping;
    mapping["Leftward Gaze"] = py::int_(1);
    mapping["Rightward Gaze"] = py::int_(-1);
    mapping["Unknown Gaze"] = py::int_(0);
    gl::bind(m, "EYE_GAZE_MAPPING", mapping);
    py::dict reverse;
    for (auto item : mapping) reverse[item.second] = item.first;
    gl::bind(m, "REVERSE_EYE_GAZE_MAPPING", reverse);
}

void def_gaze_functions(py::module_& m, const Edition& ed) {
    const gl::Namespace g(m);
    const auto keys = std::make_shared<const Keys>();
    gl::def(
        m, "get_lateral_gaze_direction",
        [g, keys](py::handle eogl, py::handle eogr) {
            const gl::OneChannel l = window(eogl, "eogl"), r = window(eogr, "eogr");
            return gaze_code(g, *keys, eye::lateral_gaze_direction(l.span(), r.span()));
        },
        "get_lateral_gaze_direction(eogl, eogr)", py::arg("eogl"), py::arg("eogr"));
    const bool gesture = ed.gesture;
    gl::def(
        m, "get_candidate_eye_movements",
        [gesture](py::handle eogl_seg, py::handle eogr_seg, py::handle fs_obj, double window_start,
                  double min_duration, double max_duration, double min_threshold_amp,
                  double max_threshold_amp, double soft_zc_threshold) {
            const gl::OneChannel l = window(eogl_seg, "eogl_seg"), r = window(eogr_seg, "eogr_seg");
            const double fs = gl::rate_for_numpy(fs_obj);
            return endpoints_array(find_candidates(l.span(), r.span(), fs, window_start,
                                                   {min_duration, max_duration, min_threshold_amp,
                                                    max_threshold_amp, soft_zc_threshold},
                                                   gesture));
        },
        "get_candidate_eye_movements(eogl_seg, eogr_seg, fs, window_start=0, min_duration=0.25, "
        "max_duration=3.0, min_threshold_amp=50, max_threshold_amp=250, soft_zc_threshold=0)",
        py::arg("eogl_seg"), py::arg("eogr_seg"), py::arg("fs"), py::arg("window_start") = 0,
        py::arg("min_duration") = 0.25, py::arg("max_duration") = 3.0,
        py::arg("min_threshold_amp") = 50, py::arg("max_threshold_amp") = 250,
        py::arg("soft_zc_threshold") = 0);
}

namespace {

// What a detect_gaze call needs besides its arguments, per defining module (a module that is
// initialised again gets an entry of its own).
struct DetectContext {
    py::handle module;  // borrowed: the module lives as long as the process
    gl::Namespace g;
    Functions own;
};

std::vector<DetectContext>& contexts() {
    // Never freed (the modules are never unloaded; no reference may be dropped after the
    // interpreter has finished).
    static auto* list = new std::vector<DetectContext>();
    return *list;
}

const DetectContext& context_of(py::handle module) {
    for (const DetectContext& c : contexts())
        if (c.module.is(module)) return c;
    throw std::logic_error("detect_gaze called on a module it was not defined in");
}

// The defaults of the arguments after the sixth, as the signature gives them.
py::object argument(const gl::FastArgs& a, std::size_t i, py::handle fallback) {
    return py::reinterpret_borrow<py::object>(a.given(i) ? py::handle(a[i]) : fallback);
}

struct Defaults {
    py::object zero = py::int_(0), min_dist = py::float_(0.75), min_duration = py::float_(0.25),
               max_duration = py::float_(3.0), min_amp = py::int_(100), max_amp = py::int_(250);
};

const Defaults& defaults() {
    static const Defaults* d = new Defaults();  // made under the GIL at module load
    return *d;
}

Thresholds thresholds(const gl::FastArgs& a) {
    const Defaults& d = defaults();
    return {argument(a, 8, d.min_duration), argument(a, 9, d.max_duration),
            argument(a, 10, d.min_amp), argument(a, 11, d.max_amp), argument(a, 12, d.zero)};
}

py::object detect_gaze_entry(py::handle self, const gl::FastArgs& a) {
    const DetectContext& c = context_of(self);
    const Defaults& d = defaults();
    return detect_gaze(c.g, c.own, a[0], a[1], a[2], argument(a, 3, py::none()),
                       argument(a, 4, py::none()), argument(a, 5, py::none()),
                       argument(a, 6, d.zero), argument(a, 7, d.min_dist), thresholds(a));
}

py::object detect_gaze_gesture_entry(py::handle self, const gl::FastArgs& a) {
    const DetectContext& c = context_of(self);
    return detect_gaze_gesture(c.g, c.own, a[0], a[1], a[2], argument(a, 7, defaults().min_dist),
                               thresholds(a));
}

// The windowed filters' joint pass for C++ runs, or null when their module offers none.
const sliding_filters::JointFilterApi* joint_api(py::handle filters) {
    return gl::capsule_pointer<const sliding_filters::JointFilterApi>(
        py::getattr(filters, "_joint_filter", py::none()), sliding_filters::kJointApiName);
}

constexpr gl::FastMethod kDetectGaze{
    "detect_gaze",
    {"eogl", "eogr", "fs", "group_endpoints", "groupings", "prev_endpoint_timestamp",
     "window_time_offset", "min_dist_from_prev", "min_duration", "max_duration",
     "min_threshold_amp", "max_threshold_amp", "soft_zc_threshold"},
    6,
    "detect_gaze(eogl, eogr, fs, group_endpoints, groupings, prev_endpoint_timestamp, "
    "window_time_offset=0, min_dist_from_prev=0.75, min_duration=0.25, max_duration=3.0, "
    "min_threshold_amp=100, max_threshold_amp=250, soft_zc_threshold=0)"};

constexpr gl::FastMethod kDetectGazeGesture{
    "detect_gaze",
    {"eogl", "eogr", "fs", "group_endpoints", "groupings", "prev_endpoint_timestamp",
     "window_time_offset", "min_dist_from_prev", "min_duration", "max_duration",
     "min_threshold_amp", "max_threshold_amp", "soft_zc_threshold"},
    3,
    "detect_gaze(eogl, eogr, fs, group_endpoints=[], groupings=[], prev_endpoint_timestamp=0, "
    "window_time_offset=0, min_dist_from_prev=0.75, min_duration=0.25, max_duration=3.0, "
    "min_threshold_amp=100, max_threshold_amp=250, soft_zc_threshold=0)"};

}  // namespace

void def_detect_gaze(py::module_& m, const Edition& ed) {
    defaults();
    const py::object filters = gl::import("zyvratoolkit.utils.SlidingFilters_focus");
    contexts().push_back(
        {m, gl::Namespace(m),
         Functions{m.attr("get_lateral_gaze_direction"), m.attr("get_candidate_eye_movements"),
                   filters.attr("_filter_in_turn"), joint_api(filters),
                   std::make_shared<const Keys>()}});
    if (ed.gesture)
        gl::def_fast_function<kDetectGazeGesture, detect_gaze_gesture_entry>(m);
    else
        gl::def_fast_function<kDetectGaze, detect_gaze_entry>(m);
}

}  // namespace zyvra::gaze_binding
