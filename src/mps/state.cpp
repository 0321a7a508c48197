/*
 * Implements the matrix product state chain: creating a |0...0> chain, complex matrix products,
 * singular value decompositions with fallbacks, the truncated cut, and the step that applies one
 * planned operation. `run_step` moves the centre into the block with `move_center`, then contracts
 * the block's sites with `contract`. It applies the gate with `apply_physical`, or by exchanging
 * quarter blocks for the shared SWAP. It then splits the block bond by bond through `cut`. `cut`
 * picks a decomposition with `truncating_svd`, which tries the Gram shortcut `gram_svd` before the
 * fallback chain `svd`. It also picks how many values to keep with `keep_count`, and updates the
 * weights, Gram cooldown, fidelity, largest bond and canonical flag of the shared `Mps`. Failure
 * injection for the SVD methods is a thread-local bit mask that `svd_with` and `gram_svd` read.
 */
#include "mps/state.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "error.hpp"
#include "mps/linalg.hpp"
#include "parallel.hpp"

namespace mps::state {

uint64_t SiteOp::first_site() const {
    if (const Single* s = single()) return s->site;
    return std::get<Block>(kind).first;
}

uint64_t SiteOp::last_site() const {
    if (const Single* s = single()) return s->site;
    const Block& b = std::get<Block>(kind);
    // The last site is inclusive: a block with first 3 and width 2 ends at site 4.
    return b.first + b.width - 1;
}

BlockMatrix make_block_matrix(Vector<Complex> entries) {
    // The ledger's counting allocator is passed to allocate_shared, so the shared control record
    // and the vector are counted together in one allocation.
    return std::allocate_shared<const Vector<Complex>>(ledger::Counted<Vector<Complex>>(), std::move(entries));
}

const BlockMatrix& SWAP() {
    // A function-local static is initialised once, on the first call, and the language makes that
    // initialisation thread-safe.
    static const BlockMatrix swap = [] {
        Vector<Complex> m(16);
        // The positions 0, 6, 9 and 15 of the row-major 4x4 are (0,0), (1,2), (2,1) and (3,3), so
        // basis states 01 and 10 trade places while 00 and 11 stay.
        m[0] = m[6] = m[9] = m[15] = Complex{1.0, 0.0};
        return make_block_matrix(std::move(m));
    }();
    return swap;
}

// Touches SWAP once so that its static is built here, before any step compares against it.
void make_constants() { (void)SWAP(); }

Mps Mps::create(std::span<const uint64_t> order, Truncation truncation) {
    const uint64_t n = order.size();
    if (n == 0) error::fail("an MPS needs at least one qubit");
    if (truncation.max_bond < 1) error::assertion_failed("truncation.max_bond >= 1");
    Mps state;
    // Each site starts as a 1x2x1 tensor with amplitude 1 on physical value 0, so the chain is the
    // product state |0...0>.
    state.sites.assign(n, Site{{Complex{1.0, 0.0}, Complex{0.0, 0.0}}, 1, 1});
    state.qubit_at.resize(n);
    state.site_of.resize(n);
    // Identity layout first; the loop below overwrites both maps from `order`.
    for (uint64_t j = 0; j < n; ++j) state.qubit_at[j] = state.site_of[j] = j;
    // There are n-1 bonds, each starting with the single weight 1, which matches bond dimension 1.
    state.weights.assign(n - 1, Vector<double>{1.0});
    state.gram_cooldown.assign(n - 1, 0);
    state.num_qubits = n;
    state.truncation = truncation;
    // With the q < n check, n distinct marks in [0, n) prove that `order` is a permutation; a
    // repeated qubit is caught the second time it appears.
    Vector<uint8_t> placed(n, 0);
    for (uint64_t j = 0; j < n; ++j) {
        const uint64_t q = order[j];
        if (q >= n || placed[q] != 0) error::fail("order must be a permutation of the qubits");
        placed[q] = 1;
        state.qubit_at[j] = q;
        state.site_of[q] = j;
    }
    return state;
}

// ---- Products -----------------------------------------------------------------------------

namespace {

using linalg::Op;

// Output tiles of a parallel product. Their shape depends only on the sizes, so every element
// is computed by the same library call whatever the pool.
constexpr uint64_t TILE_ROWS = 64;
constexpr uint64_t TILE_COLS = 128;

// op(a) * op(b) into a new row-major m x n matrix (op(a) m x k, op(b) k x n).
Vector<Complex> product_ops(Op op_a, Op op_b, uint64_t m, uint64_t n, uint64_t k,
                                 const Complex* a, uint64_t lda, const Complex* b, uint64_t ldb) {
    Vector<Complex> c(m * n);
    if (m == 0 || n == 0) return c;
    // Products under PRODUCT_PARALLEL_MIN multiply-adds go to a single gemm call, because tiling
    // them would cost more than it saves.
    if (m * n * k < PRODUCT_PARALLEL_MIN) {
        linalg::gemm(op_a, op_b, m, n, k, a, lda, b, ldb, c.data(), n);
        return c;
    }
    // Ceiling division: m = 100 gives 2 row tiles of at most 64 rows each.
    const uint64_t row_tiles = (m + TILE_ROWS - 1) / TILE_ROWS;
    const uint64_t col_tiles = (n + TILE_COLS - 1) / TILE_COLS;
    parallel::for_each_index(row_tiles * col_tiles, 1, [&](std::size_t t) {
        // Tile t walks the tile grid row by row; with col_tiles = 3, t = 4 is row tile 1 (r0 = 64)
        // and column tile 1 (c0 = 128).
        const uint64_t r0 = (t / col_tiles) * TILE_ROWS, c0 = (t % col_tiles) * TILE_COLS;
        // Edge tiles are clipped: with m = 100 and r0 = 64, rows = 36.
        const uint64_t rows = std::min(TILE_ROWS, m - r0), cols = std::min(TILE_COLS, n - c0);
        // For a plain op(a), row r0 starts at r0 * lda; for an adjoint, a is stored k x m, so row
        // r0 of op(a) is storage column r0, at offset r0.
        const Complex* a_tile = op_a == Op::Plain ? a + r0 * lda : a + r0;
        // The same rule mirrored: column c0 of plain b is at offset c0, and column c0 of an
        // adjoint b is storage row c0.
        const Complex* b_tile = op_b == Op::Plain ? b + c0 : b + c0 * ldb;
        // Each tile writes its own disjoint block of c with leading dimension n, so the parallel
        // tasks never write the same element.
        linalg::gemm(op_a, op_b, rows, cols, k, a_tile, lda, b_tile, ldb, c.data() + r0 * n + c0, n);
    });
    return c;
}

}  // namespace

Vector<Complex> product(MatrixView a, MatrixView b) {
    if (a.cols != b.rows) {
        error::equality_failed(std::to_string(a.cols), std::to_string(b.rows),
                               "inner dimensions of a product");
    }
    return product_ops(Op::Plain, Op::Plain, a.rows, b.cols, a.cols, a.data, a.stride, b.data,
                       b.stride);
}

Vector<Complex> matmul(std::span<const Complex> a, uint64_t rows, uint64_t inner,
                            std::span<const Complex> b, uint64_t cols) {
    if (a.size() != rows * inner || b.size() != inner * cols) {
        error::assertion_failed("size == Some(len)");
    }
    // Above MATMUL_OWN_LIMIT the library product takes over; 8x8x8 = 512 multiply-adds still uses
    // the loop. The dense spans make each stride equal to the column count.
    if (rows * cols * inner > MATMUL_OWN_LIMIT) {
        return product(MatrixView{a.data(), rows, inner, inner}, MatrixView{b.data(), inner, cols, cols});
    }
    Vector<Complex> out(rows * cols);
    // The loop order e, i, c keeps the innermost loop contiguous in both b and out, and it
    // accumulates into out from its initial value.
    for (uint64_t e = 0; e < rows; ++e)
        for (uint64_t i = 0; i < inner; ++i)
            for (uint64_t c = 0; c < cols; ++c)
                out[e * cols + c] = out[e * cols + c] + a[e * inner + i] * b[i * cols + c];
    return out;
}

// ---- Decompositions -----------------------------------------------------------------------

namespace {

bool finite(Complex z) { return std::isfinite(z.re) && std::isfinite(z.im); }

// Any NaN or infinity in s, u or vt rejects the factors, so `svd` moves on to its next method.
bool all_finite(const SvdFactors& f) {
    return std::all_of(f.s.begin(), f.s.end(), [](double x) { return std::isfinite(x); }) &&
           std::all_of(f.u.begin(), f.u.end(), finite) &&
           std::all_of(f.vt.begin(), f.vt.end(), finite);
}

std::optional<SvdFactors> from_library(std::optional<linalg::Svd> r) {
    if (!r) return std::nullopt;
    return SvdFactors{std::move(r->u), std::move(r->s), std::move(r->vt), r->k};
}

// a^H as a new row-major n x m matrix.
Vector<Complex> adjoint(std::span<const Complex> a, uint64_t m, uint64_t n) {
    Vector<Complex> out(m * n);
    for (uint64_t r = 0; r < m; ++r)
        for (uint64_t c = 0; c < n; ++c) out[c * m + r] = matrix::conj(a[r * n + c]);
    return out;
}

// The Gram matrix of the smaller side and its eigendecomposition: a^H a (n x n) when n < m,
// else a a^H (m x m). With `top` set only the eigenvectors of the `top` largest values are
// formed; column c of `vectors` belongs to eigenvalue index first_column + c.
struct GramEigen {
    bool right_side = false;  // true: eigenvectors span the columns (n < m)
    uint64_t dim = 0;
    Vector<double> values;    // all dim eigenvalues, the solver's order (ascending)
    Vector<Complex> vectors;  // dim x (dim - first_column), row-major
    // The eigenvalue index of column 0 of `vectors`: dim - top when only the top vectors are
    // formed, else 0.
    uint64_t first_column = 0;
    std::vector<uint64_t> order;  // eigenvalue indices, descending in IEEE total order, stable
};

// Indices of `values` sorted by value, descending in IEEE total order; ties keep index order.
std::vector<uint64_t> descending(std::span<const double> values, uint64_t from) {
    // Only indices from `from` to values.size() - 1 are ordered, so a caller can restrict the
    // order to the columns that were actually formed.
    std::vector<uint64_t> order(values.size() - from);
    std::iota(order.begin(), order.end(), from);
    std::stable_sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
        // Comparing total-order keys gives a strict ordering even when NaN is present;
        // std::stable_sort then keeps equal values in index order.
        return parallel::total_order_key(values[x]) > parallel::total_order_key(values[y]);
    });
    return order;
}

std::optional<GramEigen> gram_eigen(std::span<const Complex> a, uint64_t m, uint64_t n,
                                    std::optional<uint64_t> top) {
    GramEigen g;
    // The Gram matrix is built on the smaller side: with m = 1000 and n = 300 it is the 300x300
    // matrix a^H a.
    g.right_side = n < m;
    g.dim = g.right_side ? n : m;
    Vector<Complex> gram =
        g.right_side ? product_ops(Op::Adjoint, Op::Plain, n, n, m, a.data(), n, a.data(), n)
                     : product_ops(Op::Plain, Op::Adjoint, m, m, n, a.data(), n, a.data(), n);
    auto eigen = top ? linalg::hermitian_eigen_top(gram.data(), g.dim, *top)
                     : linalg::hermitian_eigen(gram.data(), g.dim);
    if (!eigen) return std::nullopt;
    g.values = std::move(eigen->values);
    g.vectors = std::move(eigen->vectors);
    // hermitian_eigen_top returns the vectors of the `top` largest values in ascending order,
    // which are the last `top` columns of the full set.
    g.first_column = top ? g.dim - *top : 0;
    g.order = descending(g.values, 0);
    return g;
}

// The factors from the eigenvectors of the indices `chosen` (all at or beyond first_column)
// and their singular values: one side is the eigenvectors, the other a product divided by s.
SvdFactors gram_factors(std::span<const Complex> a, uint64_t m, uint64_t n, const GramEigen& g,
                        const std::vector<uint64_t>& chosen, Vector<double> s) {
    const uint64_t d = g.dim, stored = d - g.first_column, columns = chosen.size();
    Vector<Complex> e(d * columns);  // d x columns, the chosen eigenvectors as columns
    for (uint64_t r = 0; r < d; ++r)
        for (uint64_t j = 0; j < columns; ++j)
            e[r * columns + j] = g.vectors[r * stored + (chosen[j] - g.first_column)];
    SvdFactors f;
    f.k = columns;
    if (g.right_side) {
        // v = E; u = a E, column j divided by s_j.
        f.u = product_ops(Op::Plain, Op::Plain, m, columns, n, a.data(), n, e.data(), columns);
        for (uint64_t r = 0; r < m; ++r)
            for (uint64_t j = 0; j < columns; ++j) f.u[r * columns + j] = scale(f.u[r * columns + j], 1.0 / s[j]);
        // vt is E^H: the n x columns E is adjointed into columns x n.
        f.vt = adjoint(e, n, columns);
    } else {
        // u = E; v = a^H E, column j divided by s_j, so vt = E^H a with row j divided by s_j.
        f.vt = product_ops(Op::Adjoint, Op::Plain, columns, n, m, e.data(), columns, a.data(), n);
        for (uint64_t j = 0; j < columns; ++j)
            for (uint64_t c = 0; c < n; ++c) f.vt[j * n + c] = scale(f.vt[j * n + c], 1.0 / s[j]);
        f.u = std::move(e);
    }
    f.s = std::move(s);
    return f;
}

std::optional<SvdFactors> svd_from_gram(std::span<const Complex> a, uint64_t m, uint64_t n) {
    auto g = gram_eigen(a, m, n, std::nullopt);
    if (!g) return std::nullopt;
    const Vector<double>& values = g->values;
    // order[0] holds the largest value under the total order; a NaN there makes the floor 0 rather
    // than NaN.
    const double largest = values[g->order[0]];
    // The cutoff is relative: a largest eigenvalue of 4.0 gives a floor of 4e-30.
    const double floor = (std::isnan(largest) ? 0.0 : std::max(largest, 0.0)) * GRAM_EIGEN_CUTOFF;
    std::vector<uint64_t> kept;
    for (uint64_t i : g->order) {
        // Only positive values above the floor are kept, because each kept value's square root
        // later divides a column or row.
        if (values[i] > 0.0 && values[i] > floor) kept.push_back(i);
    }
    // A Gram matrix without a positive eigenvalue yields no factors at all: a failed method.
    if (kept.empty()) return std::nullopt;
    Vector<double> s(kept.size());
    // Singular values are the square roots of the Gram eigenvalues, so an eigenvalue of 9 gives s
    // = 3.
    for (std::size_t j = 0; j < kept.size(); ++j) s[j] = std::sqrt(values[kept[j]]);
    return gram_factors(a, m, n, *g, kept, std::move(s));
}

// Failure injection for tests: bit `method` set makes that method report failure.
unsigned& injected_failures() {
    // The mask is thread_local, so one test thread's injected failures do not reach other threads.
    static thread_local unsigned mask = 0;
    return mask;
}

}  // namespace

namespace testing_hooks {
void fail_svd_methods(unsigned mask) { injected_failures() = mask; }
}  // namespace testing_hooks

std::optional<SvdFactors> svd_with(std::span<const Complex> a, uint64_t m, uint64_t n, int method) {
    if (a.size() != m * n) error::assertion_failed("size == Some(len)");
    // The method number doubles as its bit in the failure mask.
    if (method < 0 || method > 2) error::fail("unknown SVD method " + std::to_string(method));
    if (injected_failures() & (1u << method)) return std::nullopt;
    std::optional<SvdFactors> f;
    if (method == 0) {
        f = from_library(linalg::svd_divide_conquer(a.data(), m, n));
    } else if (method == 1) {
        // Method 1 runs QR iteration on the n x m adjoint instead of on a itself.
        const Vector<Complex> h = adjoint(a, m, n);
        auto r = from_library(linalg::svd_qr_iteration(h.data(), n, m));
        if (r) {
            // a^H = U S V^H, so a = V S U^H: u = vt^H, vt = u^H.
            f = SvdFactors{adjoint(r->vt, r->k, m), std::move(r->s), adjoint(r->u, n, r->k), r->k};
        }
    } else {
        f = svd_from_gram(a, m, n);
    }
    if (f && !all_finite(*f)) return std::nullopt;
    return f;
}

SvdFactors svd(std::span<const Complex> a, uint64_t m, uint64_t n) {
    // Methods are tried in the order 0, 1, 2, and the first finite result wins.
    for (int method = 0; method < 3; ++method) {
        if (auto f = svd_with(a, m, n, method)) return std::move(*f);
    }
    error::fail("SVD failed on every method");
}

std::optional<SvdFactors> gram_svd(std::span<const Complex> a, uint64_t m, uint64_t n, uint64_t k) {
    if (a.size() != m * n) error::assertion_failed("size == Some(len)");
    // k must be strictly below min(m, n); when nothing is cut away, the full decomposition is used
    // instead.
    if (k < 1 || k >= std::min(m, n)) error::assertion_failed("k >= 1 && k < m.min(n)");
    // Bit 3 of the failure mask belongs to the Gram shortcut.
    if (injected_failures() & (1u << 3)) return std::nullopt;
    auto g = gram_eigen(a, m, n, k);
    if (!g) return std::nullopt;
    Vector<double> s(g->dim);
    for (uint64_t l = 0; l < g->dim; ++l) {
        const double v = g->values[g->order[l]];
        // Negative eigenvalues from rounding are clipped to 0, and a NaN becomes 0.
        s[l] = std::isnan(v) ? 0.0 : std::sqrt(std::max(v, 0.0));
    }
    // Forming the Gram matrix squares the condition number, so a small s[k-1] is not reliable.
    // With s[0] = 10 and s[k-1] = 0.005, the product 0.01 exceeds 0.005 and the shortcut is
    // refused.
    if (s[0] * GRAM_CONDITION > s[k - 1]) return std::nullopt;
    if (std::any_of(s.begin(), s.end(), [](double x) { return std::isinf(x); })) return std::nullopt;
    // The vectors are formed for the k largest values only; among values tied across that
    // boundary the solver's last columns stand in, which spans the same space.
    SvdFactors f = gram_factors(a, m, n, *g, descending(g->values, g->dim - k), std::move(s));
    if (!std::all_of(f.u.begin(), f.u.end(), finite) || !std::all_of(f.vt.begin(), f.vt.end(), finite)) {
        return std::nullopt;
    }
    return f;
}

std::pair<SvdFactors, bool> truncating_svd(std::span<const Complex> a, uint64_t m, uint64_t n,
                                           uint64_t max_bond, bool try_gram) {
    const uint64_t d = std::min(m, n);
    // The shortcut is used only when the cut will really drop values (max_bond < d), when the bond
    // allows it, and when d is at least GRAM_MIN_DIM.
    if (max_bond < d && try_gram && d >= GRAM_MIN_DIM) {
        if (auto f = gram_svd(a, m, n, max_bond)) return {std::move(*f), false};
        // A refused shortcut still returns full factors, but with the flag set so that `cut` can
        // start the bond's cooldown.
        return {svd(a, m, n), true};
    }
    return {svd(a, m, n), false};
}

uint64_t keep_count(std::span<const double> s, uint64_t max_bond, double threshold) {
    double total = 0.0;
    for (double x : s) total += x * x;
    // keep starts at min(max_bond, s.size()), but never below 1.
    uint64_t keep = std::max<uint64_t>(std::min<uint64_t>(max_bond, s.size()), 1);
    double discarded = 0.0;
    for (uint64_t i = keep; i < s.size(); ++i) discarded += s[i] * s[i];
    // Values are then dropped from the end while the running discarded weight stays within
    // threshold x total. For s = [1, 0.1, 1e-9] with threshold 1e-16, 1e-18 is dropped but 0.01 is
    // not, so keep = 2. The keep >= 2 bound always leaves one value.
    while (keep >= 2) {
        discarded += s[keep - 1] * s[keep - 1];
        // The negated test also stops on NaN, so a NaN total never drops values.
        if (!(threshold * total >= discarded)) break;
        --keep;
    }
    return keep;
}

CutFactors cut(Mps& state, uint64_t bond, std::span<const Complex> data, uint64_t rows,
               uint64_t cols) {
    if (bond >= state.weights.size()) error::assertion_failed("bond < self.weights.len()");
    if (data.size() != rows * cols) error::assertion_failed("size == Some(len)");
    auto [f, gram_failed] = truncating_svd(data, rows, cols, state.truncation.max_bond,
                                           state.gram_cooldown[bond] == 0);
    uint8_t& cooldown = state.gram_cooldown[bond];
    if (gram_failed) {
        // A refused shortcut disables it on this bond for the next GRAM_COOLDOWN cuts; each later
        // cut that is not a refusal counts down by one.
        cooldown = GRAM_COOLDOWN;
    } else if (cooldown > 0) {
        --cooldown;
    }
    const Vector<double>& s = f.s;
    double total = 0.0;
    for (double x : s) total += x * x;
    const uint64_t keep = keep_count(s, state.truncation.max_bond, state.truncation.threshold);
    double kept = 0.0;
    for (uint64_t i = 0; i < keep; ++i) kept += s[i] * s[i];
    // Fidelity changes only when weight was dropped: keeping 0.98 of a total of 1.0 multiplies it
    // by 0.98.
    if (total > kept) {
        state.fidelity = state.fidelity * kept / total;
        if (kept < total * CANONICAL_KEEP) state.canonical = false;
    }
    state.largest_bond = std::max(state.largest_bond, keep);
    // Dividing by sqrt(kept) makes the stored weights' squares sum to 1.
    const double norm = std::sqrt(kept);
    Vector<double> kept_values(keep);
    for (uint64_t i = 0; i < keep; ++i) kept_values[i] = s[i] / norm;
    state.weights[bond] = kept_values;

    CutFactors out;
    // When nothing is dropped, u is moved as is; otherwise the first keep columns of each row are
    // copied, because u is row-major with f.k columns.
    if (keep == f.k) {
        out.u = std::move(f.u);
    } else {
        out.u.resize(rows * keep);
        for (uint64_t r = 0; r < rows; ++r)
            std::copy_n(f.u.begin() + r * f.k, keep, out.u.begin() + r * keep);
    }
    if (keep == f.k) {
        f.vt.resize(keep * cols);
        out.vt = std::move(f.vt);
    } else {
        // A fresh vector, so the site does not hold on to the dropped rows' memory.
        out.vt.assign(f.vt.begin(), f.vt.begin() + keep * cols);
    }
    out.s = std::move(kept_values);
    return out;
}

// ---- Site operations ----------------------------------------------------------------------

BlockTensor contract(std::span<const Site> sites, uint64_t width) {
    if (width == 0 || width > sites.size()) {
        error::index_out_of_bounds(sites.size(), width == 0 ? 0 : width - 1);
    }
    // Accumulation starts from the first site. `physical` tracks the combined physical dimension:
    // 2, then 4, then 8 for width 3.
    BlockTensor t{sites[0].data, sites[0].left, sites[0].right};
    uint64_t physical = 2;
    for (uint64_t i = 1; i < width; ++i) {
        const Site& next = sites[i];
        // The accumulated tensor, seen as a (left * physical) x right matrix, times the next site
        // as right x (2 * next.right), appends the new site's bit as the least significant. This
        // relies on t.right == next.left.
        t.data = matmul(t.data, t.left * physical, t.right, next.data, 2 * next.right);
        t.right = next.right;
        physical *= 2;
    }
    return t;
}

void apply_physical(std::span<Complex> data, std::span<const Complex> matrix, uint64_t dim,
                    uint64_t left, uint64_t right) {
    if (matrix.size() != dim * dim || data.size() != left * dim * right) {
        error::assertion_failed("size == Some(len)");
    }
    // The non-zero entries once, so controlled and diagonal gates cost only what they hold.
    struct Entry {
        uint64_t row, col;
        Complex value;
    };
    std::vector<Entry> entries;
    for (uint64_t c = 0; c < dim; ++c)
        for (uint64_t j = 0; j < dim; ++j) {
            const Complex m = matrix[c * dim + j];
            // Exact zeros are skipped, so a diagonal 4x4 gate costs 4 row updates per slice
            // instead of 16.
            if (m.re != 0.0 || m.im != 0.0) entries.push_back({c, j, m});
        }
    Vector<Complex> scratch(dim * right);
    for (uint64_t l = 0; l < left; ++l) {
        // Slice l is a dim x right matrix, and the gate multiplies it from the left.
        Complex* slice = data.data() + l * dim * right;
        std::fill(scratch.begin(), scratch.end(), Complex{});
        for (const Entry& e : entries) {
            Complex* out = scratch.data() + e.row * right;
            const Complex* in = slice + e.col * right;
            // Output row e.row gains e.value times input row e.col.
            for (uint64_t r = 0; r < right; ++r) out[r] = out[r] + e.value * in[r];
        }
        // The scratch copy is needed because input rows are still read after their output rows are
        // formed.
        std::copy(scratch.begin(), scratch.end(), slice);
    }
}

void apply_one(Site& site, const std::array<Complex, 4>& m) {
    const uint64_t right = site.right;
    for (uint64_t l = 0; l < site.left; ++l) {
        // For left index l, p is the row of physical value 0 and q the row of physical value 1.
        Complex* p = site.data.data() + l * 2 * right;
        Complex* q = p + right;
        for (uint64_t r = 0; r < right; ++r) {
            // Both inputs are read before either is written, so the 2x2 update does not feed into
            // itself.
            const Complex a = p[r], b = q[r];
            p[r] = m[0] * a + m[1] * b;
            q[r] = m[2] * a + m[3] * b;
        }
    }
}

namespace {

// Row j of a row-major rows x cols matrix multiplied by s[j].
void scale_rows(Vector<Complex>& a, uint64_t cols, std::span<const double> s) {
    for (uint64_t j = 0; j < s.size(); ++j)
        for (uint64_t c = 0; c < cols; ++c) a[j * cols + c] = scale(a[j * cols + c], s[j]);
}

// Column j of a row-major rows x cols matrix multiplied by s[j].
void scale_columns(Vector<Complex>& a, uint64_t rows, std::span<const double> s) {
    const uint64_t cols = s.size();
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t j = 0; j < cols; ++j) a[r * cols + j] = scale(a[r * cols + j], s[j]);
}

}  // namespace

void run_step(Mps& state, const SiteOp& op, const SiteOp* next) {
    if (const SiteOp::Single* one = op.single()) {
        // A one-site operation changes no bond dimension, so it needs no centre move and no cut.
        if (one->site >= state.sites.size()) error::fail("index out of bounds: site " + std::to_string(one->site));
        apply_one(state.sites[one->site], one->matrix);
        return;
    }
    const SiteOp::Block& block = std::get<SiteOp::Block>(op.kind);
    const uint64_t first = block.first, width = block.width;
    // The third check catches first + width wrapping around in unsigned arithmetic.
    if (width == 0 || first + width > state.num_qubits || first + width < first) {
        error::fail("index out of bounds: block of width " + std::to_string(width) + " at site " +
                    std::to_string(first));
    }
    const uint64_t last = first + width - 1;
    // The centre is clamped into the block: with the centre at 0 and a block on sites 3..5, it
    // moves to 3.
    move_center(state, std::clamp(state.center, first, last));

    BlockTensor t = contract(std::span<const Site>(state.sites).subspan(first, width), width);
    const uint64_t left = t.left, right = t.right;
    // A planned swap is recognised by the pointer identity of the shared matrix, as the header
    // requires, and only on width 2.
    if (block.matrix.get() == SWAP().get() && width == 2) {
        // A planned swap exchanges the quarter blocks of physical values 01 and 10.
        for (uint64_t l = 0; l < left; ++l) {
            Complex* base = t.data.data() + l * 4 * right;
            // For each left index, the physical-01 rows (right entries long) trade places with the
            // physical-10 rows; no arithmetic is done.
            std::swap_ranges(base + right, base + 2 * right, base + 2 * right);
        }
    } else {
        // A block of width w has a physical dimension of 2^w.
        apply_physical(t.data, *block.matrix, uint64_t{1} << width, left, right);
    }

    // For a block on sites 4..5, a next operation starting at site 3 gives 4 < 6, so the split
    // runs right to left and the centre ends at 4. A next operation starting at 5 gives 6 < 6,
    // which is false, so the centre ends at 5.
    const bool right_to_left = next != nullptr && next->first_site() + 1 < first + width;
    Vector<Complex> data = std::move(t.data);
    if (right_to_left) {
        uint64_t r = right;
        // bond-- > first visits bond = last - 1 down to first, peeling one site off the right end
        // each time.
        for (uint64_t bond = last; bond-- > first;) {
            // The split-off site keeps its physical index and right bond as the 2 * r columns;
            // everything else forms the rows.
            const uint64_t cols = 2 * r, rows = data.size() / cols;
            CutFactors f = cut(state, bond, data, rows, cols);
            const uint64_t keep = f.s.size();
            state.sites[bond + 1] = Site{std::move(f.vt), keep, r};
            // The weights are multiplied into the remaining left part, so the centre and norm
            // travel left with the data.
            scale_columns(f.u, rows, f.s);
            data = std::move(f.u);
            r = keep;
        }
        state.sites[first] = Site{std::move(data), left, r};
        state.center = first;
    } else {
        uint64_t l = left;
        for (uint64_t bond = first; bond < last; ++bond) {
            // Left to right mirrors this: the first site's left bond and physical index form the 2
            // * l rows, and the weights go into vt.
            const uint64_t rows = 2 * l, cols = data.size() / rows;
            CutFactors f = cut(state, bond, data, rows, cols);
            const uint64_t keep = f.s.size();
            state.sites[bond] = Site{std::move(f.u), l, keep};
            scale_rows(f.vt, cols, f.s);
            data = std::move(f.vt);
            l = keep;
        }
        state.sites[last] = Site{std::move(data), l, right};
        state.center = last;
    }
}

void move_center(Mps& state, uint64_t target) {
    if (target >= state.sites.size()) error::fail("index out of bounds: site " + std::to_string(target));
    while (state.center < target) {
        const uint64_t c = state.center;
        Site& here = state.sites[c];
        Site& next = state.sites[c + 1];
        // Here, seen as (2 * left) x right, is factored as Q R; Q stays at this site and R is
        // pushed into the next one.
        auto f = linalg::qr(here.data.data(), 2 * here.left, here.right);
        if (!f) error::fail("QR factorisation failed");
        here.data = std::move(f->q);
        here.right = f->k;
        // R (k x next.left) times the next site as next.left x (2 * next.right) gives the new next
        // site with left bond k.
        next.data = matmul(f->r, f->k, next.left, next.data, 2 * next.right);
        next.left = f->k;
        state.center = c + 1;
    }
    while (state.center > target) {
        const uint64_t c = state.center;
        Site& here = state.sites[c];
        Site& prev = state.sites[c - 1];
        // Moving left mirrors this: an LQ of here as left x (2 * right) keeps Q here and
        // multiplies L into the previous site from the right.
        auto f = linalg::lq(here.data.data(), here.left, 2 * here.right);
        if (!f) error::fail("QR factorisation failed");
        here.data = std::move(f->q);
        here.left = f->k;
        // The previous site, seen as (2 * prev.left) x prev.right, times L (prev.right x k) gives
        // it right bond k.
        prev.data = matmul(prev.data, 2 * prev.left, prev.right, f->l, f->k);
        prev.right = f->k;
        state.center = c - 1;
    }
}

}  // namespace mps::state
