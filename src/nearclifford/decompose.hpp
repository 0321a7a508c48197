// Circuit gates as near-Clifford steps. The method never applies a gate matrix: every gate
// becomes a short list, in time order, of tableau Cliffords and rotations exp(-i angle/2 P)
// about a Pauli product P of one or two distinct qubits. Lists match the gate's matrix up to a
// global phase, which the method never tracks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "circuit.hpp"
#include "matrix.hpp"
#include "stabilizer/clifford.hpp"

namespace nearclifford {

// (qubit, letter) with the letter one of 'X', 'Y', 'Z'; Y is the ordinary Pauli Y.
using PauliPair = std::pair<uint64_t, char>;

// The Pauli product of a rotation: one or two pairs on distinct qubits, stored inline so that
// the steps of a gate never allocate per pair.
struct PauliList {
    std::array<PauliPair, 2> pairs{};
    uint8_t count = 0;

    std::span<const PauliPair> items() const { return {pairs.data(), count}; }
    friend bool operator==(const PauliList& a, const PauliList& b) {
        return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end());
    }
};

struct Rotation {
    PauliList pauli;
    double angle = 0.0;  // radians
    friend bool operator==(const Rotation&, const Rotation&) = default;
};

// One step: a tableau Clifford, or a rotation. Always written with its module, since the
// stabilizer method has a step type of its own.
struct Step {
    std::variant<stabilizer::Clifford, Rotation> value;
    friend bool operator==(const Step&, const Step&) = default;
};

// The steps of a gate on `qubits` (controls first), or none for a unitary on two or more qubits.
// A gate that lowers to Cliffords yields those Cliffords and no rotation.
std::optional<std::vector<Step>> decompose(const circuit::Gate& gate, std::span<const uint64_t> qubits);

// The 15 steps (7 rotations) of a doubly controlled X.
std::vector<Step> toffoli(uint64_t a, uint64_t b, uint64_t target);

// (theta, phi, lambda) with m = RZ(phi) RY(theta) RZ(lambda) up to a global phase, for a 2x2 m.
std::array<double, 3> euler_angles(const matrix::Matrix& m);

// A rotation about one Pauli.
Step rotation(PauliPair pair, double angle);

// Number of rotation steps in the decomposition, 0 for a gate that does not decompose.
uint64_t rotation_count(const circuit::Gate& gate, std::span<const uint64_t> qubits);

}  // namespace nearclifford
