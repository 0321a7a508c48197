/*
 * Checks the linear algebra wrappers against plain loops. Each test builds random matrices from
 * its own seed and passes them through a routine: both SVD drivers, QR and LQ, the three eigen
 * solvers, or gemm. It then rebuilds the input or the defining equation with `naive` and compares
 * within a tolerance. Orthonormality is measured as the largest entry of Q^H Q minus the identity.
 * The last test hands `check_library` paths that fail in different ways, many times over, and then
 * expects `load_library` to succeed.
 */
#include "mps/linalg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <random>
#include <vector>

#include "test_mps_state_helpers.hpp"

namespace {

using mps::linalg::Complex;
using mps::linalg::Op;

// Each test seeds its generator from this value plus its own offset and traces the seed, so a
// failure can be replayed from the trace alone.
constexpr uint64_t kSeed = 1101;

// Row-major product a (m x k) * b (k x n) written out.
std::vector<Complex> naive(std::span<const Complex> a, std::span<const Complex> b, uint64_t m,
                           uint64_t k, uint64_t n) {
    // The i loop sits outside the col loop, so each a[r * k + i] is multiplied into a whole row of
    // b before the next one is read.
    std::vector<Complex> c(m * n);
    for (uint64_t r = 0; r < m; ++r)
        for (uint64_t i = 0; i < k; ++i)
            for (uint64_t col = 0; col < n; ++col) c[r * n + col] = c[r * n + col] + a[r * k + i] * b[i * n + col];
    return c;
}

// Conjugate transpose of an m x n row-major matrix into an n x m one, whose row stride is m: with
// m = 2 and n = 3, a[1 * 3 + 2] lands in out[2 * 2 + 1].
std::vector<Complex> adjoint(std::span<const Complex> a, uint64_t m, uint64_t n) {
    std::vector<Complex> out(m * n);
    for (uint64_t r = 0; r < m; ++r)
        for (uint64_t c = 0; c < n; ++c) out[c * m + r] = matrix::conj(a[r * n + c]);
    return out;
}

double max_diff(std::span<const Complex> a, std::span<const Complex> b) {
    // Differing lengths start the result at infinity, so every tolerance check fails instead of
    // silently comparing only the shared prefix.
    double d = a.size() == b.size() ? 0.0 : INFINITY;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        d = std::max(d, std::hypot(a[i].re - b[i].re, a[i].im - b[i].im));
    return d;
}

// q^H q = identity for the columns of a row-major rows x cols matrix.
double orthonormality_error(std::span<const Complex> q, uint64_t rows, uint64_t cols) {
    // The Gram matrix: the adjoint is cols x rows, times q (rows x cols), gives cols x cols.
    std::vector<Complex> g = naive(adjoint(q, rows, cols), q, cols, rows, cols);
    double d = 0;
    for (uint64_t i = 0; i < cols; ++i)
        for (uint64_t j = 0; j < cols; ++j)
            d = std::max(d, std::hypot(g[i * cols + j].re - (i == j ? 1.0 : 0.0), g[i * cols + j].im));
    return d;
}

struct Shape {
    uint64_t m, n;
};
// A single entry, a single row, a single column, wide, tall and square, so k = min(m, n) runs from
// 1 to 16.
const Shape kShapes[] = {{1, 1}, {1, 5}, {5, 1}, {4, 7}, {9, 3}, {16, 16}};

TEST(Linalg, BothSvdDriversReconstructTheMatrixWithOrthonormalFactors) {
    std::mt19937_64 rng(kSeed);
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    for (const Shape& sh : kShapes) {
        const std::vector<Complex> a = mps_helpers::random_matrix(rng, sh.m, sh.n);
        for (int driver = 0; driver < 2; ++driver) {
            SCOPED_TRACE(testing::Message() << sh.m << "x" << sh.n << " driver " << driver);
            // Driver 0 is divide and conquer and driver 1 is QR iteration; both must meet the same
            // checks.
            auto f = driver == 0 ? mps::linalg::svd_divide_conquer(a.data(), sh.m, sh.n)
                                 : mps::linalg::svd_qr_iteration(a.data(), sh.m, sh.n);
            ASSERT_TRUE(f);
            const uint64_t k = std::min(sh.m, sh.n);
            ASSERT_EQ(f->k, k);
            // Singular values must come out non-increasing.
            for (uint64_t j = 1; j < k; ++j) EXPECT_GE(f->s[j - 1], f->s[j]);
            std::vector<Complex> us(f->u.begin(), f->u.end());
            for (uint64_t r = 0; r < sh.m; ++r)
                for (uint64_t j = 0; j < k; ++j) us[r * k + j] = matrix::scale(us[r * k + j], f->s[j]);
            EXPECT_LT(max_diff(naive(us, f->vt, sh.m, k, sh.n), a), 1e-12);
            EXPECT_LT(orthonormality_error(f->u, sh.m, k), 1e-12);
            // Vt is k x n with orthonormal rows, so the columns of its adjoint are the ones
            // checked.
            EXPECT_LT(orthonormality_error(adjoint(f->vt, k, sh.n), sh.n, k), 1e-12);
        }
    }
}

TEST(Linalg, QrAndLqReconstructWithOrthonormalQ) {
    std::mt19937_64 rng(kSeed + 1);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 1));
    for (const Shape& sh : kShapes) {
        SCOPED_TRACE(testing::Message() << sh.m << "x" << sh.n);
        const std::vector<Complex> a = mps_helpers::random_matrix(rng, sh.m, sh.n);
        auto q = mps::linalg::qr(a.data(), sh.m, sh.n);
        ASSERT_TRUE(q);
        // q is m x k and r is k x n; their product must give back a.
        EXPECT_LT(max_diff(naive(q->q, q->r, sh.m, q->k, sh.n), a), 1e-12);
        EXPECT_LT(orthonormality_error(q->q, sh.m, q->k), 1e-12);
        auto l = mps::linalg::lq(a.data(), sh.m, sh.n);
        ASSERT_TRUE(l);
        EXPECT_LT(max_diff(naive(l->l, l->q, sh.m, l->k, sh.n), a), 1e-12);
        // In LQ the orthonormal factor is q, k x n with orthonormal rows, so it is checked through
        // its adjoint just as Vt is.
        EXPECT_LT(orthonormality_error(adjoint(l->q, l->k, sh.n), sh.n, l->k), 1e-12);
    }
}

TEST(Linalg, EigendecompositionsSatisfyTheirEquations) {
    std::mt19937_64 rng(kSeed + 2);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 2));
    const uint64_t n = 6;
    const std::vector<Complex> a = mps_helpers::random_matrix(rng, n, n);
    // a·a^H is Hermitian, so the solvers get a valid input from any random a.
    const std::vector<Complex> h = naive(a, adjoint(a, n, n), n, n, n);  // Hermitian
    auto e = mps::linalg::hermitian_eigen(h.data(), n);
    ASSERT_TRUE(e);
    // Eigenvalues come out in ascending order.
    for (uint64_t j = 1; j < n; ++j) EXPECT_LE(e->values[j - 1], e->values[j]);
    EXPECT_LT(orthonormality_error(e->vectors, n, n), 1e-12);
    std::vector<Complex> hv = naive(h, e->vectors, n, n, n);
    for (uint64_t r = 0; r < n; ++r)
        for (uint64_t j = 0; j < n; ++j) {
            // H·V must equal V with column j scaled by values[j].
            const Complex want = matrix::scale(e->vectors[r * n + j], e->values[j]);
            EXPECT_NEAR(hv[r * n + j].re, want.re, 1e-10);
            EXPECT_NEAR(hv[r * n + j].im, want.im, 1e-10);
        }

    const uint64_t count = 3;
    auto top = mps::linalg::hermitian_eigen_top(h.data(), n, count);
    ASSERT_TRUE(top);
    // `values` is compared at all n positions, while `vectors` holds only `count` columns (n x
    // count).
    for (uint64_t j = 0; j < n; ++j) EXPECT_NEAR(top->values[j], e->values[j], 1e-10);
    EXPECT_LT(orthonormality_error(top->vectors, n, count), 1e-12);
    std::vector<Complex> htop = naive(h, top->vectors, n, n, count);
    for (uint64_t r = 0; r < n; ++r)
        for (uint64_t j = 0; j < count; ++j) {
            // Column j of the top vectors pairs with values[n - count + j], the largest `count`
            // values in ascending order: with n = 6 and count = 3, columns 0 to 2 pair with values
            // 3 to 5.
            const Complex want = matrix::scale(top->vectors[r * count + j], top->values[n - count + j]);
            EXPECT_NEAR(htop[r * count + j].re, want.re, 1e-10);
            EXPECT_NEAR(htop[r * count + j].im, want.im, 1e-10);
        }

    std::vector<double> s(n * n);
    for (uint64_t r = 0; r < n; ++r)
        for (uint64_t c = 0; c < n; ++c) s[r * n + c] = h[r * n + c].re;  // real part is symmetric
    auto se = mps::linalg::symmetric_eigen(s.data(), n);
    ASSERT_TRUE(se);
    for (uint64_t r = 0; r < n; ++r)
        for (uint64_t j = 0; j < n; ++j) {
            double sv = 0;
            for (uint64_t i = 0; i < n; ++i) sv += s[r * n + i] * se->vectors[i * n + j];
            // Checks S·v_j = λ_j·v_j entry by entry.
            EXPECT_NEAR(sv, se->values[j] * se->vectors[r * n + j], 1e-10);
        }
}

TEST(Linalg, GemmHonoursAdjointFlagsAndStrides) {
    std::mt19937_64 rng(kSeed + 3);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 3));
    // All three sizes differ, so a swapped dimension or stride reads the wrong entries and fails
    // the comparison.
    const uint64_t m = 5, k = 4, n = 3;
    const std::vector<Complex> a = mps_helpers::random_matrix(rng, m, k);
    const std::vector<Complex> b = mps_helpers::random_matrix(rng, k, n);
    const std::vector<Complex> want = naive(a, b, m, k, n);
    // The stored adjoints are passed with Op::Adjoint, which must undo them and give a·b again. ah
    // is k x m, so its lda is m; bh is n x k, so its ldb is k.
    const std::vector<Complex> ah = adjoint(a, m, k), bh = adjoint(b, k, n);
    struct Case {
        Op op_a, op_b;
        const std::vector<Complex>* a;
        uint64_t lda;
        const std::vector<Complex>* b;
        uint64_t ldb;
    };
    for (const Case& c : {Case{Op::Plain, Op::Plain, &a, k, &b, n}, Case{Op::Adjoint, Op::Plain, &ah, m, &b, n},
                          Case{Op::Plain, Op::Adjoint, &a, k, &bh, k}, Case{Op::Adjoint, Op::Adjoint, &ah, m, &bh, k}}) {
        // The output rows are two entries wider than n, so a gemm that ignored ldc would write
        // results into the wrong places.
        std::vector<Complex> out(m * (n + 2));  // row stride n + 2
        mps::linalg::gemm(c.op_a, c.op_b, m, n, k, c.a->data(), c.lda, c.b->data(), c.ldb, out.data(), n + 2);
        for (uint64_t r = 0; r < m; ++r)
            for (uint64_t col = 0; col < n; ++col) {
                EXPECT_NEAR(out[r * (n + 2) + col].re, want[r * n + col].re, 1e-12);
                EXPECT_NEAR(out[r * (n + 2) + col].im, want[r * n + col].im, 1e-12);
            }
    }
}

}  // namespace

// The loader takes the first path that opens, and reports a file that is no library, or a library
// without the routines, instead of failing later in a wrapper. Each failure gives its namespace
// back: twenty rounds are more failures than a process has namespaces, and the library loads after.
TEST(Linalg, LoaderReportsWhatItCouldNotLoad) {
    const std::string dir = testing::TempDir();
    const std::string empty = dir + "/libopenblas.so.0";
    { std::ofstream(empty).flush(); }
    const char* missing = "/nonexistent/libopenblas.so.0";
    // A real library that loads but lacks the routines, so the failure must name the missing
    // symbol.
    const char* libc = "libc.so.6";
    struct Case {
        std::vector<const char*> paths;
        const char* failure_mentions;  // nullptr: loads
    } cases[] = {
        {{missing}, missing},
        {{empty.c_str()}, empty.c_str()},
        {{libc}, "zgesdd_"},
        {{missing, empty.c_str()}, empty.c_str()},
    };
    for (int round = 0; round < 20; ++round)
        for (const Case& c : cases) {
            const std::optional<std::string> failure = mps::linalg::check_library(c.paths);
            // Every case is expected to fail; the last path tried labels the failure.
            ASSERT_TRUE(failure.has_value()) << c.paths.back();
            // The message must name what went wrong: the failing path, or the missing `zgesdd_`
            // for libc. For missing followed by empty, it must name the path that actually opened.
            EXPECT_NE(failure->find(c.failure_mentions), std::string::npos) << *failure;
        }
    // An empty optional means the load succeeded, even after eighty failed attempts.
    EXPECT_EQ(mps::linalg::load_library(), std::nullopt);
}
