#include "matrix.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <immintrin.h>
#include <new>

#include "error.hpp"
#include "ledger.hpp"
#include "saturating.hpp"

namespace matrix {

namespace {

// Largest side whose dim * dim entries of 16 bytes still have a byte count that fits in
// size_t; anything wider could never be allocated, so it is refused like a failed allocation
// instead of letting a size computation wrap around.
constexpr uint64_t MAX_SIDE = uint64_t{1} << 29;

uint64_t side_of_qubits(uint64_t num_qubits) {
    if (num_qubits >= 64 || (uint64_t{1} << num_qubits) > MAX_SIDE) throw std::bad_alloc();
    return uint64_t{1} << num_qubits;
}

uint64_t checked_entry_count(uint64_t side) {
    if (side > MAX_SIDE) throw std::bad_alloc();
    return side * side;
}

Matrix zeros(uint64_t side) {
    Matrix m;
    m.entries.assign(checked_entry_count(side), Complex{});
    m.dim = side;
    return m;
}

// r[k] = r[k] + a * b[k] for k < n, two entries per AVX2 register. Every product is rounded
// on its own and the sums keep the scalar order, so the result is bit-identical to
// Complex's operators: vaddsubpd gives a.re*b.re - a.im*b.im in the even lane and
// a.re*b.im + a.im*b.re (= a.im*b.re + a.re*b.im, addition commutes exactly) in the odd one.
void accumulate_row(Complex* r, Complex a, const Complex* b, uint64_t n) {
    static_assert(sizeof(Complex) == 16);
    const __m256d a_re = _mm256_set1_pd(a.re), a_im = _mm256_set1_pd(a.im);
    uint64_t k = 0;
    for (; k + 2 <= n; k += 2) {
        double* rk = &r[k].re;  // intrinsic loads and stores may alias any type
        __m256d bk = _mm256_loadu_pd(&b[k].re);
        __m256d swapped = _mm256_permute_pd(bk, 0b0101);  // (b.im, b.re) pairs
        __m256d p = _mm256_addsub_pd(_mm256_mul_pd(a_re, bk), _mm256_mul_pd(a_im, swapped));
        _mm256_storeu_pd(rk, _mm256_add_pd(_mm256_loadu_pd(rk), p));
    }
    for (; k < n; ++k) r[k] = r[k] + a * b[k];
}

// One entry of the debug text: sign, magnitude with four decimals, sign, magnitude, "i".
void append_part(std::string& out, double value) {
    // Zero minus a negative value, and the value itself otherwise: a negative zero keeps its
    // sign here and prints as "-0.0000".
    double magnitude = value < 0.0 ? 0.0 - value : value;
    if (std::isnan(magnitude)) {
        out += "NaN";
        return;
    }
    if (std::isinf(magnitude)) {
        out += "inf";
        return;
    }
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                                   std::chars_format::fixed, 4);
    (void)ec;  // 400 characters hold every double with four decimals
    out.append(buffer, end);
}

void append_entry(std::string& out, Complex z) {
    if (z.re < 0.0) out += '-';
    append_part(out, z.re);
    out += z.im < 0.0 ? '-' : '+';
    append_part(out, z.im);
    out += 'i';
}

}  // namespace

Matrix Matrix::from_entries(std::vector<Complex> entries) {
    // The side is the integer part of the square root; the conversion is clamped so a length
    // whose root is out of range can never be an undefined cast.
    double root = std::floor(std::sqrt(static_cast<double>(entries.size())));
    uint64_t side = root >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(root);
    bool square = side <= UINT32_MAX && side * side == entries.size();
    if (!square || !std::has_single_bit(side)) error::fail("not a 2^k x 2^k matrix");
    Matrix m;
    m.entries = std::move(entries);
    m.dim = side;
    return m;
}

Matrix Matrix::identity(unsigned num_qubits) {
    Matrix m = zeros(side_of_qubits(num_qubits));
    for (uint64_t k = 0; k < m.dim; ++k) m.at(k, k) = Complex{1.0, 0.0};
    return m;
}

Matrix Matrix::diagonal(std::vector<Complex> values) {
    error::check(!values.empty(), "!values.empty()");
    Matrix m = zeros(values.size());
    for (uint64_t k = 0; k < m.dim; ++k) m.at(k, k) = values[k];
    return m;
}

unsigned Matrix::num_qubits() const { return static_cast<unsigned>(std::countr_zero(dim)); }

std::vector<Complex> Matrix::diagonal_entries() const {
    std::vector<Complex> out(dim);
    for (uint64_t k = 0; k < dim; ++k) out[k] = at(k, k);
    return out;
}

Matrix Matrix::controlled(unsigned controls, uint64_t state) const {
    uint64_t total_qubits = uint64_t{num_qubits()} + controls;
    side_of_qubits(total_qubits);  // refuses a side that could never be allocated
    Matrix m = identity(static_cast<unsigned>(total_qubits));
    // A required state with a bit at or above `controls` matches no row: the identity stays.
    if (controls < 64 && (state >> controls) != 0) return m;
    for (uint64_t i = 0; i < dim; ++i) {
        uint64_t row = (i << controls) | state;
        for (uint64_t j = 0; j < dim; ++j) m.at(row, (j << controls) | state) = at(i, j);
    }
    return m;
}

Matrix Matrix::mul(const Matrix& rhs) const {
    if (dim != rhs.dim) error::equality_failed(std::to_string(dim), std::to_string(rhs.dim));
    Matrix out = zeros(dim);
    for (uint64_t i = 0; i < dim; ++i) {
        for (uint64_t j = 0; j < dim; ++j) {
            Complex a = at(i, j);
            // Exactly-zero left entries (also those whose square underflows) contribute
            // nothing; skipping them makes products of sparse gate matrices cheap. NaN fails
            // the comparison and is kept.
            if (a.re * a.re + a.im * a.im == 0.0) continue;
            accumulate_row(&out.entries[i * dim], a, &rhs.entries[j * dim], dim);
        }
    }
    return out;
}

Matrix Matrix::embed(std::span<const uint64_t> qubits, std::span<const uint64_t> region) const {
    uint64_t k = qubits.size();
    if (k >= 64 || (uint64_t{1} << k) != dim) {
        char left[400];
        auto [end, ec] = std::to_chars(left, left + sizeof left, std::ldexp(1.0, static_cast<int>(
                                           k > 100000 ? 100000 : k)), std::chars_format::fixed, 0);
        (void)ec;
        error::equality_failed(std::string(left, end), std::to_string(dim),
                               "gate matrix does not match its qubits");
    }
    // positions[j]: where qubit j sits in the region (its first occurrence).
    std::vector<unsigned> positions(k);
    uint64_t gate_mask = 0;
    for (uint64_t j = 0; j < k; ++j) {
        uint64_t p = 0;
        while (p < region.size() && region[p] != qubits[j]) ++p;
        if (p == region.size()) error::fail("qubit missing from embedding");
        // A region of more than 63 entries is refused below as an impossible size.
        positions[j] = static_cast<unsigned>(p < 64 ? p : 63);
        if (p < 64) gate_mask |= uint64_t{1} << p;
    }
    Matrix out = zeros(side_of_qubits(region.size()));
    auto gate_index = [&](uint64_t x) {
        uint64_t g = 0;
        for (uint64_t j = 0; j < k; ++j) g |= ((x >> positions[j]) & 1) << j;
        return g;
    };
    // For each row w, the columns that agree with it off the gate's bits are w's bits outside
    // the mask combined with every subset of the mask.
    for (uint64_t w = 0; w < out.dim; ++w) {
        uint64_t rest = w & ~gate_mask, gw = gate_index(w);
        uint64_t sub = 0;
        do {
            uint64_t v = rest | sub;
            out.at(w, v) = at(gw, gate_index(v));
            sub = (sub - gate_mask) & gate_mask;
        } while (sub != 0);
    }
    return out;
}

Matrix Matrix::adjoint() const {
    Matrix out = zeros(dim);
    for (uint64_t i = 0; i < dim; ++i)
        for (uint64_t j = 0; j < dim; ++j) out.at(j, i) = conj(at(i, j));
    return out;
}

double Matrix::distance(const Matrix& other) const {
    std::size_t n = std::min(entries.size(), other.entries.size());
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double d = std::hypot(entries[i].re - other.entries[i].re,
                              entries[i].im - other.entries[i].im);
        if (d > largest) largest = d;  // a NaN term never compares greater
    }
    return largest;
}

bool Matrix::all_close(const Matrix& other, double tol) const {
    if (dim != other.dim || entries.size() != other.entries.size()) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        double d = std::hypot(entries[i].re - other.entries[i].re,
                              entries[i].im - other.entries[i].im);
        if (!(d <= tol)) return false;  // NaN is a difference here
    }
    return true;
}

namespace {

// The product's rows held at once (its band) and the adjoint's rows made at once (its panel).
// Each band makes the whole adjoint again, panel by panel, from contiguous runs of the matrix's
// rows: eight bands cost eight transposes, little beside the product's dim^3 steps.
uint64_t band_rows(uint64_t dim) { return dim >= 8 ? dim / 8 : dim; }
uint64_t panel_rows(uint64_t dim) { return dim >= 8 ? 8 : dim; }

}  // namespace

uint64_t Matrix::unitary_check_bytes(uint64_t dim) {
    return (band_rows(dim) + panel_rows(dim)) * dim * sizeof(Complex);
}

uint64_t Matrix::counted_bytes(uint64_t dim) {
    return sizeof(Matrix) + ledger::array_block_bytes(saturating::mul(dim, dim), sizeof(Complex));
}

bool Matrix::is_unitary(double tol) const {
    const uint64_t band = band_rows(dim), panel = panel_rows(dim);
    std::vector<Complex> product(band * dim), adjoint_rows(panel * dim);
    for (uint64_t first = 0; first < dim; first += band) {
        std::fill(product.begin(), product.end(), Complex{});
        for (uint64_t j0 = 0; j0 < dim; j0 += panel) {
            for (uint64_t c = 0; c < dim; ++c)
                for (uint64_t j = 0; j < panel; ++j) adjoint_rows[j * dim + c] = conj(at(c, j0 + j));
            // Row i of the product gathers a * (row j of the adjoint) over j in rising order, as
            // mul does, so every entry is the same sum of the same rounded products.
            for (uint64_t i = 0; i < band; ++i) {
                for (uint64_t j = 0; j < panel; ++j) {
                    const Complex a = at(first + i, j0 + j);
                    if (a.re * a.re + a.im * a.im == 0.0) continue;
                    accumulate_row(&product[i * dim], a, &adjoint_rows[j * dim], dim);
                }
            }
        }
        for (uint64_t i = 0; i < band; ++i) {
            for (uint64_t c = 0; c < dim; ++c) {
                const Complex p = product[i * dim + c];
                const double one = c == first + i ? 1.0 : 0.0;
                if (!(std::hypot(p.re - one, p.im - 0.0) <= tol)) return false;  // NaN fails
            }
        }
    }
    return true;
}

std::string Matrix::debug() const {
    std::string out = "Matrix " + std::to_string(dim) + "x" + std::to_string(dim) + " [\n";
    for (uint64_t r = 0; r < dim; ++r) {
        out += "  ";
        for (uint64_t c = 0; c < dim; ++c) {
            if (c != 0) out += ", ";
            append_entry(out, at(r, c));
        }
        out += '\n';
    }
    out += ']';
    return out;
}

}  // namespace matrix
