// The matrix product state: a chain of site tensors, one qubit per site, with the bond weights,
// the orthogonality centre and the truncation bookkeeping; the operations planned on it; the
// truncated cut that splits a block back into two factors; the sequential step, the centre moves
// and the exact parallel layers.
//
// Layouts. A site tensor is row-major (left, physical 2, right): entry (l, s, r) sits at
// (l * 2 + s) * right + r. Every matrix here is a row-major vector of complex doubles with its
// dimensions passed alongside. A block of k consecutive sites contracted into one tensor has the
// physical index whose most significant bit is the leftmost site's bit; block gate matrices use
// the same order.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "matrix.hpp"
#include "ledger.hpp"

namespace mps::state {

using Complex = matrix::Complex;
// Every array of the chain and of its steps is counted before it is touched (ledger.hpp).
template <class T>
using Vector = ledger::Vector<T>;

// A square row-major block matrix shared by reference, so that copies of an operation (the
// exact layers) and all planned swaps share one object.
using BlockMatrix = std::shared_ptr<const Vector<Complex>>;

// A block matrix made from its entries, counted with its shared record.
BlockMatrix make_block_matrix(Vector<Complex> entries);

// One tensor of the chain; data.size() == left * 2 * right.
struct Site {
    Vector<Complex> data;  // (left, physical, right) row-major
    uint64_t left = 1;
    uint64_t right = 1;
};

// How much a cut may keep: at most `max_bond` values (at least 1), dropping from the smallest up
// while the discarded weight stays within `threshold` x the total.
struct Truncation {
    uint64_t max_bond = 256;
    double threshold = 1e-16;
};

// One planned operation on the chain.
struct SiteOp {
    // A 2x2 row-major matrix (m00, m01, m10, m11) on the physical index of one site.
    struct Single {
        uint64_t site = 0;
        std::array<Complex, 4> matrix{};
    };
    // A matrix of side 2^width on sites first .. first + width - 1, in site order (bit
    // width - 1 - s of an index belongs to site first + s). `rank` bounds the factor by which
    // it can multiply a bond inside the block (UINT64_MAX: no bound); the steps never read it.
    struct Block {
        uint64_t first = 0;
        uint64_t width = 0;
        uint64_t rank = 0;
        BlockMatrix matrix;  // 4^width entries
    };
    std::variant<Single, Block> kind;

    const Single* single() const { return std::get_if<Single>(&kind); }
    const Block* block() const { return std::get_if<Block>(&kind); }
    // `site` of a one-site operation, `first` of a block.
    uint64_t first_site() const;
    // `site` of a one-site operation, first + width - 1 of a block.
    uint64_t last_site() const;
};

// The process-wide 4x4 swap matrix, built once. A step recognises a planned swap by this
// object's identity (pointer equality), never by its values.
const BlockMatrix& SWAP();

// Builds the constants above; called at import (see system_info::process_wide).
void make_constants();

// The chain. Invariants: num_qubits >= 1; sites[0].left == 1, sites[n-1].right == 1 and
// sites[j].right == sites[j+1].left; qubit_at and site_of are inverse permutations.
struct Mps {
    Vector<Site> sites;                       // site 0 leftmost
    Vector<uint64_t> qubit_at;                // site -> qubit
    Vector<uint64_t> site_of;                 // qubit -> site
    Vector<Vector<double>> weights;           // bond b (sites b, b+1): kept values, squares sum 1
    Vector<uint8_t> gram_cooldown;            // per bond: cuts left before the Gram shortcut
    uint64_t num_qubits = 0;
    uint64_t center = 0;                      // the site that carries the norm
    Truncation truncation;
    double fidelity = 1.0;                    // product of the kept fractions of every cut
    uint64_t largest_bond = 1;                // largest dimension any cut has kept
    bool canonical = true;                    // weights hold the Schmidt values of the state

    // |0...0> with qubit order[j] at site j. Internal errors: "an MPS needs at least one qubit",
    // "assertion failed: truncation.max_bond >= 1", "order must be a permutation of the qubits".
    static Mps create(std::span<const uint64_t> order, Truncation truncation);
    static Mps create(std::initializer_list<uint64_t> order, Truncation truncation) {
        return create(std::span<const uint64_t>(order.begin(), order.size()), truncation);
    }
};

// ---- Truncated decompositions -------------------------------------------------------------

// Thresholds of the Gram shortcut and of the canonical flag.
inline constexpr uint64_t GRAM_MIN_DIM = 256;
inline constexpr double GRAM_CONDITION = 0.001;
inline constexpr uint8_t GRAM_COOLDOWN = 32;
inline constexpr double GRAM_EIGEN_CUTOFF = 1e-30;
inline constexpr double CANONICAL_KEEP = 0.999999999999;
inline constexpr uint64_t MATMUL_OWN_LIMIT = 512;
inline constexpr uint64_t PRODUCT_PARALLEL_MIN = uint64_t{1} << 18;

// A ~= u * diag(s) * vt for an m x n matrix A: u is m x k, s has k values in non-increasing
// order, vt is k x n (row j is the conjugate of column j of v); all row-major. From the Gram
// shortcut, s holds all min(m, n) values while u and vt hold only the first k.
struct SvdFactors {
    Vector<Complex> u;
    Vector<double> s;
    Vector<Complex> vt;
    uint64_t k = 0;  // columns of u, rows of vt
};

// What a cut returns: u (rows x keep), s (the kept values, squares summing to 1, as stored in
// the bond's weights) and vt (keep x cols), all row-major. The caller multiplies s into a side.
struct CutFactors {
    Vector<Complex> u;
    Vector<double> s;
    Vector<Complex> vt;
};

// Method 0: divide-and-conquer SVD of a; 1: the same on a^H; 2: from the Gram matrix. None on
// a library failure or on any non-finite value.
std::optional<SvdFactors> svd_with(std::span<const Complex> a, uint64_t m, uint64_t n, int method);
// Methods 0, 1, 2 in turn; all failing is the internal error "SVD failed on every method".
SvdFactors svd(std::span<const Complex> a, uint64_t m, uint64_t n);
// The top k (1 <= k < min(m, n)) through the smaller Gram matrix; none when refused.
std::optional<SvdFactors> gram_svd(std::span<const Complex> a, uint64_t m, uint64_t n, uint64_t k);
// The Gram shortcut when it applies and is allowed, else `svd`; the flag says the shortcut
// was tried and refused.
std::pair<SvdFactors, bool> truncating_svd(std::span<const Complex> a, uint64_t m, uint64_t n,
                                           uint64_t max_bond, bool try_gram);

// The number of leading values the truncation rule keeps out of `s` (non-increasing).
uint64_t keep_count(std::span<const double> s, uint64_t max_bond, double threshold);

// Splits the rows x cols block `data` at `bond` by the truncation rule, updating the bond's
// weights and Gram cooldown, the fidelity, the largest bond and the canonical flag.
CutFactors cut(Mps& state, uint64_t bond, std::span<const Complex> data, uint64_t rows,
               uint64_t cols);

// ---- Products -----------------------------------------------------------------------------

// A row-major matrix view: entry (r, c) at data[r * stride + c].
struct MatrixView {
    const Complex* data = nullptr;
    uint64_t rows = 0;
    uint64_t cols = 0;
    uint64_t stride = 0;
};

// a * b into a new row-major rows(a) x cols(b) matrix, by the library; on the current pool from
// PRODUCT_PARALLEL_MIN multiply-adds, in pieces that depend only on the sizes, so the result is
// the same on every pool. Mismatched inner dimensions are an internal error.
Vector<Complex> product(MatrixView a, MatrixView b);

// The row-major rows x cols product of a (rows x inner) and b (inner x cols); up to
// MATMUL_OWN_LIMIT multiply-adds by a plain loop, else by `product`.
Vector<Complex> matmul(std::span<const Complex> a, uint64_t rows, uint64_t inner,
                            std::span<const Complex> b, uint64_t cols);

// ---- Site operations ----------------------------------------------------------------------

// Consecutive sites contracted: (left, 2^width, right) row-major, leftmost site's bit highest.
struct BlockTensor {
    Vector<Complex> data;
    uint64_t left = 1;
    uint64_t right = 1;
};

BlockTensor contract(std::span<const Site> sites, uint64_t width);
// Applies the dim x dim row-major `matrix` to the physical index of a (left, dim, right) tensor.
void apply_physical(std::span<Complex> data, std::span<const Complex> matrix, uint64_t dim,
                    uint64_t left, uint64_t right);
// Applies a 2x2 row-major matrix to one site.
void apply_one(Site& site, const std::array<Complex, 4>& matrix);

// Applies one operation; `next` (the operation that runs after it, or null) only chooses the
// direction of the split, leaving the centre next to it.
void run_step(Mps& state, const SiteOp& op, const SiteOp* next);

// Moves the orthogonality centre to `site` by QR steps.
void move_center(Mps& state, uint64_t site);

// ---- Exact parallel layers ----------------------------------------------------------------

// Runs operations that cannot push any bond over the cap in layers of disjoint operations, in
// bond-weight form, the blocks of a layer in parallel. Leaves the centre at 0, canonical set.
void run_exact(Mps& state, std::span<const SiteOp> ops);
// Right-to-left sweep from a centre at the last site: right-canonical form with exact weights.
void canonicalize(Mps& state);
// Runs one layer of operations on disjoint sites (centre at 0, canonical weights).
void run_layer(Mps& state, std::span<const SiteOp> layer);

}  // namespace mps::state

namespace mps::state::testing_hooks {
// Makes the SVD methods whose bits are set in `mask` report failure on the calling thread:
// bits 0, 1 and 2 for the methods of `svd_with`, bit 3 for the Gram shortcut. 0 restores them.
void fail_svd_methods(unsigned mask);
}  // namespace mps::state::testing_hooks
