// The one matrix type of the system: a dense square matrix of complex doubles whose side
// is a power of two. Entries are row-major: (r, c) lives at entries[r * dim + c]. Applied
// to an ordered qubit list [q0, q1, ...], bit j of a row or column index belongs to qj.
// Every operation returns a new matrix and computes in double precision without fused
// multiply-add, in the order written next to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace matrix {

// A complex double: real part, then imaginary part. The operators round every product on
// its own; negation and conjugation flip sign bits, so they produce negative zeros.
struct Complex {
    double re = 0.0;
    double im = 0.0;
    friend bool operator==(const Complex&, const Complex&) = default;
};

inline Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
// A product the optimiser must round on its own. GCC 12's vectorizer recognises complex
// multiplication (and multiply-accumulate) in loops and emits vfmaddsub even under
// -ffp-contract=off; an empty asm on the rounded product hides it from that pattern, at the
// cost of keeping such loops scalar.
inline double rounded_product(double a, double b) {
    double p = a * b;
    asm("" : "+x"(p));
    return p;
}

// (a.re*b.re - a.im*b.im, a.im*b.re + a.re*b.im), each product rounded separately.
inline Complex operator*(Complex a, Complex b) {
    return {rounded_product(a.re, b.re) - rounded_product(a.im, b.im),
            rounded_product(a.im, b.re) + rounded_product(a.re, b.im)};
}
inline Complex scale(Complex a, double s) { return {a.re * s, a.im * s}; }
inline Complex negate(Complex a) { return {-a.re, -a.im}; }
inline Complex conj(Complex a) { return {a.re, -a.im}; }
inline double norm_sqr(Complex a) { return a.re * a.re + a.im * a.im; }

struct Matrix {
    std::vector<Complex> entries;  // dim * dim values, row-major
    uint64_t dim = 0;              // side length, a power of two (0 only in a default value)

    // The side is floor(sqrt(length)); the length must be that side squared and the side a
    // power of two, else the internal error "not a 2^k x 2^k matrix".
    static Matrix from_entries(std::vector<Complex> entries);
    static Matrix identity(unsigned num_qubits);
    // values[k] at (k, k); the list must not be empty.
    static Matrix diagonal(std::vector<Complex> values);

    Complex at(uint64_t row, uint64_t col) const { return entries[row * dim + col]; }
    Complex& at(uint64_t row, uint64_t col) { return entries[row * dim + col]; }
    unsigned num_qubits() const;  // log2(dim)

    std::vector<Complex> diagonal_entries() const;
    // `controls` control qubits on the low bits; bit j of `state` is the value control j needs.
    Matrix controlled(unsigned controls, uint64_t state) const;
    // self * rhs; left entries whose squared modulus is exactly 0 are skipped.
    Matrix mul(const Matrix& rhs) const;
    // Lifts the matrix from the ordered list `qubits` onto the ordered list `region`.
    Matrix embed(std::span<const uint64_t> qubits, std::span<const uint64_t> region) const;
    Matrix adjoint() const;
    // Largest hypot of entrywise differences over the common prefix; NaN terms are ignored.
    double distance(const Matrix& other) const;
    // True when every entry of self differs from `other` by at most `tol` in modulus, with
    // NaN counting as a difference (unlike `distance`, which skips NaN).
    bool all_close(const Matrix& other, double tol) const;
    // mul(adjoint()).all_close(identity, tol), by the same arithmetic in the same order, but
    // working on a band of an eighth of the product's rows and eight rows of the adjoint at a
    // time: unitary_check_bytes(dim) besides the matrix instead of three more matrices.
    bool is_unitary(double tol) const;
    static uint64_t unitary_check_bytes(uint64_t dim);
    // What a matrix of side `dim` takes as the ledger counts it: the object and its entries' block.
    static uint64_t counted_bytes(uint64_t dim);

    // "Matrix 2x2 [\n  1.0000+0.0000i, 0.0000+0.0000i\n ...]"
    std::string debug() const;
};

}  // namespace matrix
