// The near-Clifford state |psi> = C (|phi> (x) |0...0>): a Clifford C held as an inverse
// stabilizer tableau, and a dense vector |phi> over the few qubits that non-Clifford rotations
// have made active. Every other (dormant) qubit sits in |0> before C. Clifford gates touch only
// the tableau; a rotation is pulled back through C, its X part on dormant qubits gathered onto
// one qubit that becomes active (the dense vector doubles), then applied to the dense vector.
// Measurement hands one active qubit back to the dormant set.
//
// Clones share the dense vector through an intrusive atomic count and copy it before their first
// write, so exploring two measurement outcomes costs one tableau copy until one side writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "circuit.hpp"
#include "nearclifford/decompose.hpp"
#include "nearclifford/dense.hpp"
#include "stabilizer/clifford.hpp"
#include "stabilizer/tableau.hpp"
#include "system.hpp"

namespace nearclifford {

// A dense vector shared by several states, freed by the last holder.
struct SharedDense {
    std::atomic<uint64_t> references{1};
    dense::Dense dense;
};

// One holder's reference to a shared dense vector. Copying takes a reference; a write through
// `make_unique` first copies the amplitudes unless this holder is the only one.
class DenseHandle {
public:
    DenseHandle() : shared_(new SharedDense) {}
    DenseHandle(const DenseHandle& other) : shared_(other.shared_) {
        shared_->references.fetch_add(1, std::memory_order_relaxed);
    }
    DenseHandle(DenseHandle&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
    DenseHandle& operator=(DenseHandle other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~DenseHandle() { release(); }

    const dense::Dense& get() const { return shared_->dense; }
    // Whether no other holder can read this vector (acquire: their last reads happen before).
    bool unique() const { return shared_->references.load(std::memory_order_acquire) == 1; }
    uint64_t references() const { return shared_->references.load(std::memory_order_acquire); }
    dense::Dense& make_unique();
    bool same_as(const DenseHandle& other) const { return shared_ == other.shared_; }

private:
    void release() noexcept;
    SharedDense* shared_;
};

// Raised when doubling the dense vector would need more memory than the state's limit allows; the
// run turns it into its failure message.
struct DenseTooLarge : std::exception {
    uint64_t active_qubits;
    std::string message;
    DenseTooLarge(uint64_t active, double memory_bytes);
    const char* what() const noexcept override { return message.c_str(); }
};

// The pull-back of a Pauli after its dormant X support was gathered onto `dormant`, if any.
struct Gathered {
    std::optional<uint64_t> dormant;
    stabilizer::tableau::Pauli pauli;
};

struct NearClifford {
    // (qubit, expectation and norm) last read from the dense part for a measurement of qubit
    std::optional<std::pair<uint64_t, dense::Expectation>> cache;
    stabilizer::tableau::Tableau tableau;               // inverse tableau of C
    std::vector<uint64_t> active;                       // virtual qubit of each active position
    std::optional<std::vector<stabilizer::Clifford>> log;  // prepended Cliffords, while on
    DenseHandle dense;                                   // 2^len(active) amplitudes ([1] in a dry run)
    uint64_t num_qubits = 0;
    uint64_t peak = 0;      // largest length the active list has reached
    bool dry_run = false;   // track tableau, active list and peak only
    // Bytes this state's dense vector may take together with the one it grows from or shrinks
    // to: the whole budget for a lone state; in a run, what the run's other structures leave.
    double memory_limit = 0;

    // |0...0> on n qubits, whose dense vector may take `memory_limit` bytes.
    static NearClifford create(uint64_t num_qubits, double memory_limit = system_info::memory_budget());

    // The dense vector for writing, copied first when it is shared.
    dense::Dense& dense_mut() { return dense.make_unique(); }

    // Applies a circuit gate; the error text when it does not decompose (state unchanged).
    std::optional<std::string> apply(const circuit::Gate& gate, std::span<const uint64_t> qubits);
    void apply_steps(std::span<const Step> steps);

    // C^-1 P C for the product of the pairs, as the tableau's pull_back gives it.
    stabilizer::tableau::Pauli pull_back(std::span<const PauliPair> pauli) const;
    // Pulls `pauli` back through C and leaves its X part on at most one dormant qubit.
    Gathered gather_dormant(std::span<const PauliPair> pauli);
    // The dormant qubits with a bit set in `x`, ascending.
    std::vector<uint64_t> dormant_x(std::span<const uint64_t> x) const;
    // C becomes C * G: every row R becomes G^-1 R G. The tableau stays in columns from now on.
    void prepend(const stabilizer::Clifford& gate);
    // A basis change G on active positions that keeps |psi>.
    void apply_virtual(const stabilizer::Clifford& gate);
    // The pull-back restricted to the active positions (the first 64).
    dense::PauliMask mask_of(const stabilizer::tableau::Pauli& pauli) const;

    // Z measurement of a qubit: 0 determined, 1 random through a dormant X part, 2 dense.
    unsigned kind(uint64_t qubit) const;
    // The kinds of several qubits at once, equal to kind() of each.
    std::vector<unsigned> kinds(std::span<const uint64_t> qubits) const;
    // Probability of outcome 1, in [0, 1]; 0.5 in a dry run when the dense part would decide.
    // From the dense part it is taken against the vector's norm, which rounding leaves a little
    // off 1, so an outcome whose projection has no weight gets exactly 0.
    double probability_one(uint64_t qubit);
    // Projects onto the outcome of a Z measurement of `qubit` and renormalises by the weight of
    // the projection itself.
    void collapse(uint64_t qubit, bool outcome);

private:
    void grow_dense();
};

// mask <- G^-1 mask G for H, S, CX or CZ on positions.
void conjugate(dense::PauliMask& mask, const stabilizer::Clifford& gate);

// Calls f(index) for every set bit of the words, ascending (word w, bit b is 64 w + b).
template <class F>
void for_set_bits(std::span<const uint64_t> words, F&& f) {
    for (std::size_t w = 0; w < words.size(); ++w)
        for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
            f(64 * w + static_cast<uint64_t>(std::countr_zero(bits)));
}

}  // namespace nearclifford
