// The circuit vocabulary: the 30 gate kinds with their matrices and OpenQASM 2 names, the
// circuit steps, and the circuit record that the Python class owns and every backend reads.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ledger.hpp"
#include "matrix.hpp"

namespace circuit {

enum class GateKind : uint8_t {
    I, H, X, Y, Z, S, Sdg, T, Tdg, SX, SXdg,
    RX, RY, RZ, P, U,
    CX, CY, CZ, CH, CP, CRX, CRY, CRZ, SWAP, RZZ, RXX,
    CCX, CSWAP,
    Unitary,
};
inline constexpr unsigned NUM_GATE_KINDS = 30;

// Number of angle parameters of a kind: 0, 1 (theta, or lam for P and CP) or 3 (U).
unsigned num_angles(GateKind kind);
// The kind's declared name: "I", "H", ..., "CSWAP", "Unitary".
const char* kind_name(GateKind kind);

// A gate value. It carries no qubits. Angles are radians, stored unchanged (NaN and
// infinities included): angles[0] is theta (or lam for P and CP); U uses theta, phi, lam in
// angles[0..2]. Unused angles are 0. `unitary` is set only for the Unitary kind.
struct Gate {
    GateKind kind = GateKind::I;
    std::array<double, 3> angles{};
    matrix::Matrix unitary;

    static Gate simple(GateKind kind);               // a kind without parameters
    static Gate with_angle(GateKind kind, double a);  // RX, RY, RZ, P, CP, CRX, CRY, CRZ, RZZ, RXX
    static Gate u(double theta, double phi, double lam);
    static Gate from_matrix(matrix::Matrix m);

    // 1 for I..U, 2 for CX..RXX, 3 for CCX and CSWAP, log2(dim) for Unitary.
    unsigned arity() const;
    matrix::Matrix matrix() const;
    // OpenQASM 2 name and parameters to print; nothing for Unitary.
    std::optional<std::pair<std::string, std::vector<double>>> qasm_name() const;
    // "H", "RX(0.5)", "U(1.0, 0.0, 3.141592653589793)", "Unitary(Matrix 2x2 [...])"
    std::string debug() const;
};

// Shortest decimal text that reads back to the same double; exponent form at magnitude
// >= 1e16 or nonzero below 1e-4 ("1e-5", "2.5e16"), else plain with at least one digit after
// the point ("1.0", "-0.0"). "NaN", "inf", "-inf".
std::string float_text(double value);

// A step's qubit list. Up to three qubits (every named gate) live in the step itself; a longer
// list (a barrier, a unitary on more qubits) has a block of its own, of exactly its length once
// made or copied. A block per step would come, on a Python thread other than the main one, from
// that thread's C-library arena, which keeps the freed pages, resident and uncounted, after the
// circuit is gone. Layout: the three qubits, or the block's address and capacity, then the length.
class QubitList {
public:
    using value_type = uint64_t;
    using size_type = std::size_t;
    using iterator = uint64_t*;
    using const_iterator = const uint64_t*;
    static constexpr std::size_t INLINE_CAPACITY = 3;

    QubitList() noexcept : storage_{}, size_(0), in_block_(0) {}
    QubitList(std::span<const uint64_t> qubits) : QubitList() { assign(qubits); }
    QubitList(std::initializer_list<uint64_t> qubits) : QubitList(std::span<const uint64_t>(qubits)) {}
    QubitList(const std::vector<uint64_t>& qubits) : QubitList(std::span<const uint64_t>(qubits)) {}
    QubitList(const QubitList& other) : QubitList(std::span<const uint64_t>(other)) {}
    QubitList(QubitList&& other) noexcept : QubitList() { take(other); }
    QubitList& operator=(const QubitList& other) {
        if (this != &other) {
            QubitList copy(other);
            release();
            take(copy);
        }
        return *this;
    }
    QubitList& operator=(QubitList&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~QubitList() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return in_block_ ? storage_.block.capacity : INLINE_CAPACITY; }
    uint64_t* data() { return in_block_ ? storage_.block.data : storage_.inline_qubits; }
    const uint64_t* data() const { return in_block_ ? storage_.block.data : storage_.inline_qubits; }
    uint64_t* begin() { return data(); }
    uint64_t* end() { return data() + size_; }
    const uint64_t* begin() const { return data(); }
    const uint64_t* end() const { return data() + size_; }
    uint64_t& operator[](std::size_t i) { return data()[i]; }
    uint64_t operator[](std::size_t i) const { return data()[i]; }

    void reserve(std::size_t capacity) {
        if (capacity > this->capacity()) move_to_block(capacity);
    }
    void push_back(uint64_t qubit) {
        if (size_ == capacity()) move_to_block(2 * capacity());
        data()[size_] = qubit;
        ++size_;
    }

    // The bytes of the block a list with room for `capacity` qubits holds: none inline.
    static uint64_t block_bytes_for(std::size_t capacity) {
        return capacity <= INLINE_CAPACITY ? 0 : ledger::array_block_bytes(capacity, sizeof(uint64_t));
    }
    uint64_t block_bytes() const { return block_bytes_for(capacity()); }

    friend bool operator==(const QubitList& a, const QubitList& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    void assign(std::span<const uint64_t> qubits) {
        reserve(qubits.size());
        std::copy(qubits.begin(), qubits.end(), data());
        size_ = qubits.size();
    }
    void move_to_block(std::size_t capacity) {
        uint64_t* block = std::allocator<uint64_t>().allocate(capacity);
        std::copy(begin(), end(), block);
        release_block();
        storage_.block = {block, capacity};
        in_block_ = 1;
    }
    // Takes `other`'s qubits and leaves it empty; this list holds none.
    void take(QubitList& other) noexcept {
        storage_ = other.storage_;
        size_ = other.size_;
        in_block_ = other.in_block_;
        other.size_ = 0;
        other.in_block_ = 0;
    }
    void release_block() noexcept {
        if (in_block_) std::allocator<uint64_t>().deallocate(storage_.block.data, storage_.block.capacity);
    }
    void release() noexcept {
        release_block();
        size_ = 0;
        in_block_ = 0;
    }

    union Storage {
        uint64_t inline_qubits[INLINE_CAPACITY];
        struct {
            uint64_t* data;
            std::size_t capacity;
        } block;
    } storage_;
    std::size_t size_ : 63;
    std::size_t in_block_ : 1;  // whether the qubits are in a block of their own
};

// One circuit step.
struct Instruction {
    struct Gate {
        circuit::Gate gate;
        QubitList qubits;  // qubits[j] is bit j of the gate's matrix index
    };
    struct Measure {
        uint64_t qubit;
        uint64_t clbit;
    };
    struct Reset {
        uint64_t qubit;
    };
    struct Barrier {
        QubitList qubits;
    };
    std::variant<Gate, Measure, Reset, Barrier> step;

    // "Gate { gate: H, qubits: [0] }", "Measure { qubit: 0, clbit: 1 }", ...
    std::string debug() const;
};

// A circuit's steps. Once large the array is mapped on its own, and kept for the next array of its
// size when freed (ledger::KeptMappedVector): made on a Python thread other than the main one,
// the C library would serve it from that thread's arena as soon as a freed array of about its
// size had raised its threshold for mapping, and keep its pages there, resident and uncounted,
// after the circuit is gone.
using Instructions = ledger::KeptMappedVector<Instruction>;

// The circuit record. Invariants: every gate step has exactly arity() distinct qubits below
// num_qubits; every measured, reset or barrier qubit is below num_qubits; every clbit below
// num_clbits.
struct Circuit {
    Instructions instructions;
    uint64_t num_qubits = 0;
    uint64_t num_clbits = 0;

    // Checks arity, then each qubit's range and repetition in list order (internal errors).
    void push(Gate gate, QubitList qubits);
    // Appends a measurement; the caller grows num_clbits.
    void measure(uint64_t qubit, uint64_t clbit);
    void reset(uint64_t qubit);
};

// Whether any step measures a qubit into a classical bit. Without one, every shot of a run gives
// the same outcome, all classical bits 0 (or "" without any), whatever its gates and resets do,
// so the methods give it for all shots at once.
bool has_measurement(const Circuit& circuit);

// The position of the first gate step on one or more qubits whose angles or matrix entries are
// not all finite, or none. Methods that cannot carry such values through their arithmetic refuse
// the circuit there instead of answering with counts that mean nothing. A gate on no qubits is a
// global phase, which no count depends on.
std::optional<std::size_t> first_non_finite_gate(const Circuit& circuit);

}  // namespace circuit
