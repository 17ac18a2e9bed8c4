/*
 * Finds the likeliest sequence of hidden stages behind a night of observed codes. Inputs are
 * checked as the recursion reaches them, and errors carry numpy's wording. A forward pass keeps
 * two probability columns, the previous epoch's and the current one's, and records the best
 * predecessor of each stage. The path is then read backwards through those records from the best
 * final stage, and epochs observed as wake are overwritten last.
 */
#include "zyvra/sleep/viterbi.hpp"

#include <cmath>
#include <string>

#include "zyvra/core/errors.hpp"

namespace zyvra::sleep {

namespace {

// Writes a length as Python prints a one-element shape: 5 becomes "(5,)".
std::string shape_text(std::size_t n) { return "(" + std::to_string(n) + ",)"; }

[[noreturn]] void out_of_bounds(long long index, int axis, std::size_t size) {
    throw IndexError("index " + std::to_string(index) + " is out of bounds for axis " +
                     std::to_string(axis) + " with size " + std::to_string(size));
}

[[noreturn]] void too_many_indices(std::size_t ndim) {
    throw IndexError("too many indices for array: array is " + std::to_string(ndim) +
                     "-dimensional, but 2 were indexed");
}

// numpy's max and argmax of one vector: the first NaN wins, else the first largest value.
struct Best {
    double value;
    std::size_t index;
};

// Reads v[0] unconditionally, so n must be at least 1. The strict comparison keeps the earlier of
// two equal values: {0.2, 0.5, 0.5} gives index 1.
Best best_of(const double* v, std::size_t n) {
    Best b{v[0], 0};
    if (std::isnan(b.value)) return b;
    for (std::size_t k = 1; k < n; ++k) {
        // NaN compares false with everything, so without this test it would be passed over instead
        // of winning.
        if (std::isnan(v[k])) return {v[k], k};
        if (v[k] > b.value) b = {v[k], k};
    }
    return b;
}

// Brings the largest finite magnitude of the column into [0.5, 1) by a power of two.
void rescale(std::vector<double>& column) {
    double largest = 0;
    for (double v : column)
        if (std::isfinite(v)) largest = std::max(largest, std::abs(v));
    // Nothing to scale when the column has no finite non-zero entry; infinities and NaN were
    // skipped above.
    if (largest == 0) return;
    int exponent = 0;
    std::frexp(largest, &exponent);
    if (exponent == 0) return;
    // One factor for the whole column keeps its ratios. A largest value of 0.03 is 0.96 * 2^-5, so
    // the entries are multiplied by 2^5 and the largest becomes 0.96.
    for (double& v : column) v = std::ldexp(v, -exponent);
}

// Holds references, so the table and the night must outlive it.
class Emissions {
public:
    Emissions(const Table& t, const ObservedStages& night) : t_(t), night_(night) {}

    // HMM_EMISSION_PROBS[code][stage]; `literal` for the row the recursion names itself.
    double at(double code, std::size_t stage, bool literal = false) const {
        if (!literal && !night_.integral)
            throw IndexError("only integers, slices (`:`), ellipsis (`...`), numpy.newaxis "
                             "(`None`) and integer or boolean arrays are valid indices");
        if (t_.shape.size() < 2)
            throw IndexError("invalid index to scalar variable.");
        if (t_.shape.size() > 2)
            throw ValueError("setting an array element with a sequence.");
        const std::size_t rows = t_.shape[0], cols = t_.shape[1];
        const double n = static_cast<double>(rows);
        // Negative codes count from the end as in Python: with 5 rows, -1 reads row 4 and -6 is
        // out of bounds.
        if (code >= n || code < -n) out_of_bounds(static_cast<long long>(code), 0, rows);
        const auto row = static_cast<std::size_t>(code < 0 ? code + n : code);
        // Reported as axis 0 because the row is already picked and the stage indexes what is left,
        // a vector.
        if (stage >= cols) out_of_bounds(static_cast<long long>(stage), 0, cols);
        return t_.values[row * cols + stage];
    }

private:
    const Table& t_;
    const ObservedStages& night_;
};

// t3: the first `epochs` columns of the confidences, one row per stage (a single row
// broadcast), stored epoch by epoch.
std::vector<double> confidence_columns(const Table& c, std::size_t stages, std::size_t epochs) {
    std::vector<double> t3(stages * epochs);
    // With no epochs the table is not checked at all; viterbi_path raises for the empty night
    // afterwards.
    if (epochs == 0) return t3;
    if (c.shape.size() < 2) too_many_indices(c.shape.size());
    const std::size_t rows = c.shape[0], cols = c.shape[1];
    if (cols == 0) out_of_bounds(0, 1, cols);
    if (c.shape.size() > 2 || (rows != stages && rows != 1)) {
        // The reported shape is that of one column, so the epoch axis is left out: (4, 10, 3)
        // reads "(4,3)".
        std::string from = "(" + std::to_string(rows);
        for (std::size_t d = 2; d < c.shape.size(); ++d) from += "," + std::to_string(c.shape[d]);
        throw ValueError("could not broadcast input array from shape " + from +
                         (c.shape.size() > 2 ? ")" : ",)") + " into shape " + shape_text(stages));
    }
    // Names the first missing epoch: 3 columns for 5 epochs report index 3.
    if (cols < epochs) out_of_bounds(static_cast<long long>(cols), 1, cols);
    for (std::size_t j = 0; j < epochs; ++j)
        for (std::size_t i = 0; i < stages; ++i)
            t3[j * stages + i] = c.values[(rows == 1 ? 0 : i) * cols + j];
    return t3;
}

}  // namespace

std::vector<std::int64_t> viterbi_path(const ObservedStages& night, const HiddenMarkovModel& model,
                                       const Table* confidence) {
    const Table& pi = model.initial;
    if (pi.shape.empty()) throw IndexError("tuple index out of range");
    const std::size_t K = pi.shape[0];
    const std::size_t T = night.codes.size();
    const std::vector<double> t3 =
        confidence ? confidence_columns(*confidence, K, T) : std::vector<double>();
    if (T == 0) out_of_bounds(0, 0, 0);
    if (pi.shape.size() > 1 && K > 0) throw ValueError("setting an array element with a sequence.");

    const Emissions emission(model.emission, night);
    // Stands in for emission and confidence at unknown epochs. With K = 0 the loops that use it do
    // not run.
    const double uniform = 1.0 / static_cast<double>(K);
    std::vector<double> prev(K), cur(K), vec(K);
    // Entry j * K + i is the best stage at epoch j - 1 given stage i at epoch j. The first K
    // entries are not read.
    std::vector<std::uint32_t> back(K * T);

    const double first = night.codes[0];
    const bool first_unknown = first == night.unknown;
    for (std::size_t i = 0; i < K; ++i) {
        // An unknown first epoch reads emission row 0, unlike later unknown epochs, which use the
        // uniform value.
        double v = pi.values[i] * emission.at(first_unknown ? 0.0 : first, i, first_unknown);
        if (confidence) v = v * (first_unknown ? uniform : t3[i]);
        prev[i] = v;
    }

    const Table& tr = model.transition;
    for (std::size_t j = 1; j < T; ++j) {
        // Long products would otherwise underflow to zero. All candidates for the next epoch share
        // the factor, so the choice of predecessor stays the same.
        rescale(prev);
        const double code = night.codes[j];
        const bool unknown = code == night.unknown;
        for (std::size_t i = 0; i < K; ++i) {
            // Checked inside the loops, so a one-epoch night or a model without stages does not
            // raise for the transition table.
            if (tr.shape.size() != 2) too_many_indices(tr.shape.size());
            const std::size_t rows = tr.shape[0], cols = tr.shape[1];
            if (i >= cols) out_of_bounds(static_cast<long long>(i), 1, cols);
            if (rows != K && rows != 1)
                throw ValueError("operands could not be broadcast together with shapes " +
                                 shape_text(K) + " " + shape_text(rows) + " ");
            const double e = unknown ? uniform : emission.at(code, i);
            const double c = confidence ? (unknown ? uniform : t3[j * K + i]) : 0.0;
            for (std::size_t k = 0; k < K; ++k) {
                double v = prev[k] * tr.values[(rows == 1 ? 0 : k) * cols + i];
                v = v * e;
                if (confidence) v = v * c;
                vec[k] = v;
            }
            const Best b = best_of(vec.data(), K);
            cur[i] = b.value;
            back[j * K + i] = static_cast<std::uint32_t>(b.index);
        }
        prev.swap(cur);
    }

    // Must precede best_of, which needs at least one entry.
    if (K == 0) throw ValueError("attempt to get argmax of an empty sequence");
    std::vector<std::int64_t> path(T);
    std::size_t z = best_of(prev.data(), K).index;
    path[T - 1] = static_cast<std::int64_t>(z);
    // T is at least 1 here, so T - 1 cannot wrap, and a single epoch skips the loop.
    for (std::size_t j = T - 1; j >= 1; --j) {
        z = back[j * K + z];
        path[j - 1] = static_cast<std::int64_t>(z);
    }
    const auto wake = static_cast<std::int64_t>(night.wake);
    // Done after the walk back, so forcing wake on one epoch leaves its neighbours' stages as the
    // recursion chose them.
    for (std::size_t j = 0; j < T; ++j)
        if (night.codes[j] == night.wake) path[j] = wake;
    return path;
}

}  // namespace zyvra::sleep
