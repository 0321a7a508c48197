// The inverse stabilizer tableau. For a Clifford U (all gates so far applied to |0...0>) it
// stores, per qubit q, row q = U^-1 X_q U and row n+q = U^-1 Z_q U as signed Pauli rows: a sign
// bit and, per qubit j, bits (x_j, z_j) with (1, 1) standing for Y itself.
//
// Two layouts hold the same bits. Row layout: `x` and `z` are 2n rows of `words` words, bit j
// of a row in word j / 64. Column layout: n columns of `sign_words` words, bit r of column q
// being row r's bit on qubit q. Gates applied after U (row operations) are cheap in rows; gates
// prepended at the input side and random collapses are cheap in columns. A balance counter
// moves the tableau between the two with hysteresis; seeded outcomes depend on its exact rule.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "stabilizer/clifford.hpp"

namespace stabilizer::tableau {

enum class LayoutMode : uint8_t {
    Auto = 0,     // the balance counter decides
    Rows = 1,     // stay in rows
    Columns = 2,  // stay in columns (the near-Clifford input-side gates set it)
};

// Copies of one row's bits in row form: `words` words each.
struct RowBits {
    std::vector<uint64_t> x;
    std::vector<uint64_t> z;
};

// A signed Pauli product in row form: (-1)^sign times the letters (x_j, z_j), (1, 1) = Y.
struct Pauli {
    bool sign = false;
    std::vector<uint64_t> x;
    std::vector<uint64_t> z;
};

// Bytes that the bit matrices of an n-qubit tableau take once both layouts have been used
// (x, z and the transposition buffer, plus the occupancy), or none when the count overflows.
std::optional<uint64_t> memory_bytes(uint64_t n);

// Whether the tableau of n qubits takes at most the usable share (80 %) of `budget` bytes, the
// same headroom as the automatic rule leaves a dense state.
bool fits(uint64_t n, double budget);

// A borrowed view of a tableau in the row layout for one parallel layer. Each thread writes only
// the rows of its own gates; sign words are shared and change only by atomic exclusive-or.
struct RowView {
    uint64_t* x;
    uint64_t* z;
    uint64_t* occ;
    uint64_t* signs;
    uint64_t n;
    uint64_t words;
    uint64_t occ_words;

    bool sign(uint64_t r) const;
    void swap_rows(uint64_t a, uint64_t b);
    // Row t becomes i^k * row t * row s.
    void multiply_rows(uint64_t t, uint64_t s, unsigned k);
    void flip_sign(uint64_t r);
};

struct Tableau {
    std::vector<uint64_t> x;        // X bits, in the layout `columns` names
    std::vector<uint64_t> z;        // Z bits, same shape
    std::vector<uint64_t> signs;    // bit r: sign of row r; same in both layouts
    std::vector<uint64_t> occ;      // row r's words w with a nonzero x or z; exact in rows only
    std::vector<uint64_t> scratch;  // the transposition's spare buffer
    std::vector<uint64_t> x_cache;  // X bits of the 64 rows of `cached_block`, row form
    uint64_t n = 0;
    uint64_t words = 1;       // words per row: max(1, ceil(n/64))
    uint64_t occ_words = 1;   // occupancy words per row: ceil(words/64)
    uint64_t sign_words = 1;  // max(1, ceil(2n/64)); also words per column
    uint64_t balance = 0;     // work counter of the layout rule
    uint64_t threshold = 16;  // n/256 + 16, the balance limit
    std::optional<uint64_t> cached_block;
    bool columns = false;
    LayoutMode mode = LayoutMode::Auto;

    // The identity on n qubits in the row layout: row q = +X_q, row n+q = +Z_q. A size beyond
    // the address space is the internal error "capacity overflow".
    static Tableau identity(uint64_t n);

    RowView row_view();
    // Copies of row r's bits in row form, whatever the layout.
    RowBits row(uint64_t r) const;
    bool sign(uint64_t r) const { return (signs[r / 64] >> (r % 64)) & 1; }

    // Row operations (the RowOps interface). swap_rows and multiply_rows consult the layout
    // rule first and run in the column form while it answers true.
    void swap_rows(uint64_t a, uint64_t b);
    void multiply_rows(uint64_t t, uint64_t s, unsigned k);
    void flip_sign(uint64_t r);

    // Applies gates on pairwise disjoint qubits, in list order; layers of 64 or more gates that
    // start in the row layout run in chunks of 32 on the pool, with the same result.
    void apply_layer(std::span<const Clifford> gates);

    // Layout machinery.
    bool gate_in_columns();
    void switch_to_columns();
    void switch_to_rows();
    void transpose(uint64_t a, uint64_t b);
    void recompute_occ();
    void flip_row_bits(uint64_t r, std::span<const uint64_t> xmask, std::span<const uint64_t> zmask);
    void cx_columns(uint64_t a, uint64_t b);
    void load_x_cache(uint64_t block);
    void update_cache_column(uint64_t q);

    // Measurement.
    std::optional<bool> peek_z(uint64_t q) const;
    bool measure_with(uint64_t q, const std::function<bool()>& draw);
    bool measure(uint64_t q, simulator::RandomGenerator& generator);
    void conjugate_layers(uint64_t row, uint64_t p, std::span<const uint64_t> xmask,
                          std::span<const uint64_t> zmask, std::span<const uint64_t> list);
    // U^-1 P U for the product of (qubit, letter) pairs in list order; letters 'X', 'Y', 'Z'.
    Pauli pull_back(std::span<const std::pair<uint64_t, char>> paulis) const;

   private:
    bool collapse_columns(uint64_t q, const std::function<bool()>& draw);
    bool collapse_rows(uint64_t q, const std::function<bool()>& draw);
    void swap_rows_columns(uint64_t a, uint64_t b);
    void multiply_rows_columns(uint64_t t, uint64_t s, unsigned k);
};

// One Clifford applied after everything so far, as row operations on a Tableau or a RowView.
template <class Ops>
void apply_gate(Ops& ops, const Clifford& gate) {
    const uint64_t n = ops.n, a = gate.a, b = gate.b;
    switch (gate.kind) {
        case Clifford::Kind::H: ops.swap_rows(a, n + a); break;
        case Clifford::Kind::S: ops.multiply_rows(a, n + a, 3); break;
        case Clifford::Kind::Sdg: ops.multiply_rows(a, n + a, 1); break;
        case Clifford::Kind::X: ops.flip_sign(n + a); break;
        case Clifford::Kind::Y: ops.flip_sign(n + a); ops.flip_sign(a); break;
        case Clifford::Kind::Z: ops.flip_sign(a); break;
        case Clifford::Kind::CX:
            ops.multiply_rows(a, b, 0);
            ops.multiply_rows(n + b, n + a, 0);
            break;
        case Clifford::Kind::CZ:
            ops.multiply_rows(a, n + b, 0);
            ops.multiply_rows(b, n + a, 0);
            break;
        case Clifford::Kind::Swap:
            ops.swap_rows(a, b);
            ops.swap_rows(n + a, n + b);
            break;
    }
}

// The phase sum e (mod 4) of multiplying the target bits by the source bits, target on the
// left; the target bits become the product. Word vectors of equal length.
unsigned multiply_bits(std::span<uint64_t> xt, std::span<uint64_t> zt,
                       std::span<const uint64_t> xs, std::span<const uint64_t> zs);

}  // namespace stabilizer::tableau
