#include <Eigen/Eigenvalues>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>
#include <zyvra/body/artefact_clamp.hpp>
#include <zyvra/core/errors.hpp>

namespace zyvra::body {

namespace {

// Sum of f(x[j]) over a run with four running sums, so that the additions overlap instead of
// waiting on each other.
template <typename F>
double sum4(const double* x, Eigen::Index n, F f) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    Eigen::Index j = 0;
    for (; j + 4 <= n; j += 4) {
        s0 += f(x[j]);
        s1 += f(x[j + 1]);
        s2 += f(x[j + 2]);
        s3 += f(x[j + 3]);
    }
    for (; j < n; ++j) s0 += f(x[j]);
    return (s0 + s1) + (s2 + s3);
}

// Component samples y_k[j] = sum_r V(r, k) (block(r, j) - mean_r), one sample column at a time
// so that each value is stored once. C is the channel count when known at compile time
// (0: any).
template <int C>
void project_fixed(const Eigen::MatrixXd& v, const ConstBlock& block, const double* mean,
                   double* y) {
    const Eigen::Index c = C ? C : block.rows(), n = block.cols();
    double vk[C ? C * C : 1];
    if constexpr (C != 0) {
        for (Eigen::Index k = 0; k < C; ++k)
            for (Eigen::Index r = 0; r < C; ++r) vk[k * C + r] = v(r, k);
    }
    for (Eigen::Index j = 0; j < n; ++j) {
        double centred[C ? C : 1];
        if constexpr (C != 0) {
            for (Eigen::Index r = 0; r < C; ++r) centred[r] = block(r, j) - mean[r];
            for (Eigen::Index k = 0; k < C; ++k) {
                double acc = 0.0;
                for (Eigen::Index r = 0; r < C; ++r) acc += vk[k * C + r] * centred[r];
                y[k * n + j] = acc;
            }
        } else {
            for (Eigen::Index k = 0; k < c; ++k) {
                double acc = 0.0;
                for (Eigen::Index r = 0; r < c; ++r) acc += v(r, k) * (block(r, j) - mean[r]);
                y[k * n + j] = acc;
            }
        }
    }
}

// out(r, j) = mean_r + sum_k V(r, k) y_k[j], likewise column by column.
template <int C>
void rebuild_fixed(const Eigen::MatrixXd& v, const double* y, const double* mean, Block& out) {
    const Eigen::Index c = C ? C : out.rows(), n = out.cols();
    double vr[C ? C * C : 1];
    if constexpr (C != 0) {
        for (Eigen::Index r = 0; r < C; ++r)
            for (Eigen::Index k = 0; k < C; ++k) vr[r * C + k] = v(r, k);
    }
    for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index r = 0; r < c; ++r) {
            double acc = 0.0;
            for (Eigen::Index k = 0; k < c; ++k)
                acc += (C ? vr[r * C + k] : v(r, k)) * y[k * n + j];
            out(r, j) = acc + mean[r];
        }
    }
}

void project(const Eigen::MatrixXd& v, const ConstBlock& block, const double* mean, double* y) {
    switch (block.rows()) {
        case 4: return project_fixed<4>(v, block, mean, y);
        case 6: return project_fixed<6>(v, block, mean, y);
        default: return project_fixed<0>(v, block, mean, y);
    }
}

void rebuild(const Eigen::MatrixXd& v, const double* y, const double* mean, Block& out) {
    switch (out.rows()) {
        case 4: return rebuild_fixed<4>(v, y, mean, out);
        case 6: return rebuild_fixed<6>(v, y, mean, out);
        default: return rebuild_fixed<0>(v, y, mean, out);
    }
}

}  // namespace

void ComponentClamp::fit(const ConstBlock& x) {
    const Eigen::Index channels = x.rows(), samples = x.cols();
    if (channels < 1)
        throw zyvra::ValueError("the reference needs at least one channel (channels by samples)");
    if (samples < 2)
        throw zyvra::ValueError("the reference needs at least 2 samples per channel, got " +
                                std::to_string(samples));
    if (!x.allFinite()) throw zyvra::ValueError("the reference holds values that are not finite");
    const Eigen::VectorXd mean = x.rowwise().mean();
    const RowMatrix centred = x.colwise() - mean;
    const Eigen::MatrixXd cov = (centred * centred.transpose()) / static_cast<double>(samples);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(cov);
    if (solver.info() != Eigen::Success)
        throw zyvra::LinAlgError("Eigenvalues did not converge");
    variances_ = solver.eigenvalues().cwiseMax(0.0);
    vectors_ = solver.eigenvectors();
    fitted_ = true;
}

bool ComponentClamp::transform(const ConstBlock& block, Block out) const {
    if (!fitted_) throw std::runtime_error("ASR is not fitted: call fit(X) first");
    if (block.rows() != vectors_.rows())
        throw zyvra::ValueError("block has " + std::to_string(block.rows()) +
                                " channels, the cleaner was fitted on " +
                                std::to_string(vectors_.rows()));
    const Eigen::Index c = block.rows(), n = block.cols();
    if (out.rows() != c || out.cols() != n)
        throw zyvra::ValueError("the cleaned block must have the block's shape");
    if (n == 0) return false;
    // Blocks are a few channels by one or two seconds: plain loops over contiguous samples
    // beat a general matrix product here, and the scratch space is kept per thread.
    thread_local std::vector<double> scratch;
    scratch.resize(static_cast<std::size_t>(c * n + c));
    double* mean = scratch.data();
    double* y = mean + c;  // component k's samples at y + k * n
    for (Eigen::Index r = 0; r < c; ++r) {
        const double sum = sum4(&block.coeffRef(r, 0), n, [](double v) { return v; });
        mean[r] = sum / static_cast<double>(n);
    }
    project(vectors_, block, mean, y);
    const double bound = cutoff_ * cutoff_;
    bool clamped = false;
    for (Eigen::Index k = 0; k < c; ++k) {
        double* yk = y + k * n;
        const double power =
            sum4(yk, n, [](double v) { return v * v; }) / static_cast<double>(n);
        const double limit = bound * variances_[k];
        if (power > limit) {
            const double scale = std::sqrt(limit / power);
            for (Eigen::Index j = 0; j < n; ++j) yk[j] *= scale;
            clamped = true;
        }
    }
    // Everything read from the block is in mean and y by now, so out may be the block.
    if (!clamped) {
        if (out.data() != block.data()) out = block;
        return false;
    }
    rebuild(vectors_, y, mean, out);
    return true;
}

}  // namespace zyvra::body
