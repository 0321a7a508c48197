// The gate vocabulary of the stabilizer tableau and the syntactic rule that turns a circuit gate
// into it. The rule looks at the gate kind and its angles only, never at a matrix, so a gate
// given as an arbitrary unitary is never Clifford (a zero-qubit one, a bare global phase, is).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "circuit.hpp"

namespace stabilizer {

// One tableau gate. The one-qubit kinds (H .. Z) use `a` only, and `b` is 0; CX has control `a`
// and target `b`; CZ and Swap are symmetric in `a` and `b`. Lists of Cliffords are in time order.
struct Clifford {
    enum class Kind : uint8_t { H, S, Sdg, X, Y, Z, CX, CZ, Swap };

    Kind kind = Kind::H;
    uint64_t a = 0;
    uint64_t b = 0;

    static Clifford h(uint64_t q) { return {Kind::H, q, 0}; }
    static Clifford s(uint64_t q) { return {Kind::S, q, 0}; }
    static Clifford sdg(uint64_t q) { return {Kind::Sdg, q, 0}; }
    static Clifford x(uint64_t q) { return {Kind::X, q, 0}; }
    static Clifford y(uint64_t q) { return {Kind::Y, q, 0}; }
    static Clifford z(uint64_t q) { return {Kind::Z, q, 0}; }
    static Clifford cx(uint64_t control, uint64_t target) { return {Kind::CX, control, target}; }
    static Clifford cz(uint64_t a, uint64_t b) { return {Kind::CZ, a, b}; }
    static Clifford swap(uint64_t a, uint64_t b) { return {Kind::Swap, a, b}; }

    bool two_qubit() const { return kind >= Kind::CX; }
    // "H(3)", "Sdg(0)", "CX(0, 1)", "Swap(1, 4)"
    std::string debug() const;

    friend bool operator==(const Clifford&, const Clifford&) = default;
};

// The variant name: "H", "S", "Sdg", "X", "Y", "Z", "CX", "CZ", "Swap".
const char* kind_name(Clifford::Kind kind);

// Whole quarter turns, 0..3, of an angle that a gate matrix uses whole, as the phase
// e^{i angle} (P, CP, and phi and lambda of U), or none when the angle is not within 1e-9 of a
// multiple of pi/2 in quotient (NaN and infinities are never). Up to 2^16 quarter turns the
// quotient by the double nearest pi/2 decides; beyond, where that quotient's rounding nears
// the tolerance, the angle's own sine and cosine do, so a huge angle is Clifford exactly when
// the phase the state vector forms for it is a quarter-turn position.
std::optional<uint8_t> quarter_turns(double angle);

// The same for an angle that a gate matrix uses through the sine and cosine of its half (RX,
// RY, RZ, RZZ, RXX, and theta of U): beyond 2^16 quarter turns those of angle / 2 decide.
std::optional<uint8_t> half_angle_quarter_turns(double angle);

// Appends the Z rotation by k quarter turns on q: nothing, S, Z or Sdg for k = 0, 1, 2, 3, and
// nothing for any other k.
void rz(uint8_t k, uint64_t q, std::vector<Clifford>& out);

// The gate as Cliffords in time order, equal to it up to a global phase, or none when the gate
// is not Clifford. `qubits` is the instruction's list, controls first. The angles are tested
// before any qubit is read; a list shorter than the gate needs is an internal error.
std::optional<std::vector<Clifford>> lower(const circuit::Gate& gate,
                                           std::span<const uint64_t> qubits);

// Whether every gate instruction lowers; measurements, resets and barriers are skipped, so a
// list without gates is Clifford.
bool is_clifford(std::span<const circuit::Instruction> instructions);

}  // namespace stabilizer
