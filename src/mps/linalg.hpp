// Dense linear algebra for the MPS method, from the LAPACK and BLAS that OpenBLAS ships.
// This is the only file that names a library routine: every wrapper takes and returns row-major
// matrices (entry (r, c) of an m x n matrix at r * n + c unless a stride is given) and does the
// column-major bookkeeping itself. A library failure gives none, never a partial result.
// The library is loaded at the first use, not at import: loading it maps a large file, which a
// process that never runs the method should not pay for. The copy loaded is private to this
// file, so its settings are not those of another user of the same library in the process, and it
// runs on one thread of its own: our pool does the parallel work. Every call takes one of the
// library's large buffers; callers wait while the memory count has no room for another, and a
// wrapper throws std::bad_alloc when the library holds none and none fits. Every array here is
// counted (ledger.hpp) before it is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "matrix.hpp"
#include "ledger.hpp"

namespace mps::linalg {

using Complex = matrix::Complex;
template <class T>
using Vector = ledger::Vector<T>;

// Makes the state of the library's callers and registers the fork handlers that keep it whole;
// called at import (see system_info::process_wide).
void prepare_for_forks();

// Has exit wait for the calls in flight and hold back new ones (a daemon thread may be inside
// the library when the process exits) before the libraries' finalizers run: a handler that the
// C library's exit runs before the loader's, which runs them. Called at import; later calls do
// nothing.
void prepare_for_exit();

// Loads the library and resolves its routines; none when that worked, else why it failed (the
// loader's own text, or that the address-space limit leaves too little room to try). A library
// that loaded stays loaded; after a failure the next call tries again, as the limit may have been
// raised since. The wrappers below load it themselves and raise an internal error when it cannot
// be loaded, so a run checks this first and reports the failure as its own.
std::optional<std::string> load_library();

// Whether a call into the library can be served, now or once other callers have left: a buffer
// is counted already, or there is room for one (what the count of the live runs leaves, or outside a
// run the memory budget). A run asks before its first call.
bool room_for_a_call();

// What a run counts for the library before its first call: its first buffer and the spare
// beside it, or nothing once a buffer is counted.
uint64_t counted_before_first_call();

// The address space loading the library needs, or 0 once it is loaded.
uint64_t room_to_load();

// Whether the first loadable of `paths` has every routine the wrappers call: none, or why not.
// The library is closed again; it is how tests see the loader's failures.
std::optional<std::string> check_library(std::span<const char* const> paths);

// A = u * diag(s) * vt: u m x k, s k values non-increasing, vt k x n, k = min(m, n).
struct Svd {
    Vector<Complex> u;
    Vector<double> s;
    Vector<Complex> vt;
    uint64_t k = 0;
};

// Thin SVD by divide and conquer (zgesdd).
std::optional<Svd> svd_divide_conquer(const Complex* a, uint64_t m, uint64_t n);
// Thin SVD by QR iteration (zgesvd).
std::optional<Svd> svd_qr_iteration(const Complex* a, uint64_t m, uint64_t n);

// Eigenvalues ascending; column j of the n x n row-major `vectors` is the eigenvector of
// values[j], the columns orthonormal.
struct HermitianEigen {
    Vector<double> values;
    Vector<Complex> vectors;
};
struct SymmetricEigen {
    Vector<double> values;
    Vector<double> vectors;
};

// Hermitian eigendecomposition (zheevd) of an n x n matrix; only its lower triangle in row-major
// terms (entries (r, c) with r >= c) is read.
std::optional<HermitianEigen> hermitian_eigen(const Complex* a, uint64_t n);
// All n eigenvalues (ascending) but only the eigenvectors of the `count` largest: `vectors` is
// n x count, its column j belonging to values[n - count + j].
std::optional<HermitianEigen> hermitian_eigen_top(const Complex* a, uint64_t n, uint64_t count);
// Real symmetric eigendecomposition (dsyevd) of an n x n row-major matrix.
std::optional<SymmetricEigen> symmetric_eigen(const double* a, uint64_t n);

// A = q * r with q m x k (orthonormal columns) and r k x n, k = min(m, n).
struct Qr {
    Vector<Complex> q;
    Vector<Complex> r;
    uint64_t k = 0;
};
// A = l * q with l m x k and q k x n (orthonormal rows), k = min(m, n).
struct Lq {
    Vector<Complex> l;
    Vector<Complex> q;
    uint64_t k = 0;
};
std::optional<Qr> qr(const Complex* a, uint64_t m, uint64_t n);
std::optional<Lq> lq(const Complex* a, uint64_t m, uint64_t n);

// How an operand enters a product.
enum class Op : uint8_t { Plain, Adjoint };

// c (m x n, row stride ldc) = op(a) * op(b), where op(a) is m x k and op(b) is k x n; a and b
// are row-major with row strides lda and ldb (of the stored, not the operated, matrix).
void gemm(Op op_a, Op op_b, uint64_t m, uint64_t n, uint64_t k, const Complex* a, uint64_t lda,
          const Complex* b, uint64_t ldb, Complex* c, uint64_t ldc);

}  // namespace mps::linalg
