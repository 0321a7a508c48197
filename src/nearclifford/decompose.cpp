/*
 * Turns one circuit gate into a time-ordered list of Steps, each a tableau Clifford or a Pauli
 * rotation. A gate that stabilizer::lower can express as Cliffords becomes those Cliffords. Any
 * other gate is matched by kind to a fixed pattern of rotations, with Cliffords around them where
 * needed. The doubly controlled X is one fixed sequence, which the controlled swap reuses between
 * two CXs. A 2x2 unitary is split by euler_angles into Z, Y and Z rotations. rotation_count counts
 * the rotations in whatever decompose returns.
 */
#include "nearclifford/decompose.hpp"

#include <cmath>

#include "error.hpp"

namespace nearclifford {
namespace {

// pi/4: the T gate diag(1, e^{i pi/4}) equals e^{i pi/8} RZ(pi/4), so T and Tdg become one Z
// rotation each.
constexpr double QUARTER_PI = 0.7853981633974483;

using C = stabilizer::Clifford;

Step clifford(C g) { return Step{g}; }

// Pairs are stored in the order given, and count ends equal to the number of pairs, so a product's
// letters keep their qubit order.
Step rot(std::initializer_list<PauliPair> pairs, double angle) {
    Rotation r;
    for (const PauliPair& p : pairs) r.pauli.pairs[r.pauli.count++] = p;
    r.angle = angle;
    return Step{r};
}

Step rz(uint64_t q, double angle) { return rot({{q, 'Z'}}, angle); }

// Checks the index against the span's size and reports both through error::index_out_of_bounds
// before any read.
uint64_t qubit_at(std::span<const uint64_t> qubits, std::size_t index) {
    if (index >= qubits.size())
        error::index_out_of_bounds(qubits.size(), index);
    return qubits[index];
}

matrix::Complex entry(const matrix::Matrix& m, std::size_t index) {
    if (index >= m.entries.size())
        error::index_out_of_bounds(m.entries.size(), index);
    return m.entries[index];
}

double modulus(matrix::Complex a) { return std::hypot(a.re, a.im); }

// The principal square root, by the cases that keep exact answers on the axes.
matrix::Complex principal_sqrt(matrix::Complex a) {
    // On the real axis the root stays exact: a non-negative real keeps its signed zero, and a
    // negative real gets an imaginary root whose sign follows the zero's sign, so -4 gives 2i with
    // +0 and -2i with -0.
    if (a.im == 0.0) {
        if (!std::signbit(a.re)) return {std::sqrt(a.re), a.im};
        return {0.0, std::copysign(std::sqrt(-a.re), a.im)};
    }
    // sqrt(bi) = sqrt(|b|/2) (1 + i sign b), so 2i gives 1 + i with no trigonometry.
    if (a.re == 0.0) {
        const double r = std::sqrt(std::fabs(a.im) / 2.0);
        return {r, std::copysign(r, a.im)};
    }
    // Polar form: the root of the modulus at half the argument, which atan2 keeps in (-pi/2,
    // pi/2].
    const double radius = std::sqrt(std::hypot(a.re, a.im));
    const double omega = std::atan2(a.im, a.re) / 2.0;
    return {radius * std::cos(omega), radius * std::sin(omega)};
}

// a / b through b's squared modulus: a * conj(b) / |b|^2.
matrix::Complex divide(matrix::Complex a, matrix::Complex b) {
    const double n = b.re * b.re + b.im * b.im;
    return {(a.re * b.re + a.im * b.im) / n, (a.im * b.re - a.re * b.im) / n};
}

}  // namespace

Step rotation(PauliPair pair, double angle) { return rot({pair}, angle); }

std::vector<Step> toffoli(uint64_t a, uint64_t b, uint64_t t) {
    return {clifford(C::h(t)),         clifford(C::cx(b, t)), rz(t, -QUARTER_PI),
            clifford(C::cx(a, t)),     rz(t, QUARTER_PI),     clifford(C::cx(b, t)),
            rz(t, -QUARTER_PI),        clifford(C::cx(a, t)), rz(b, QUARTER_PI),
            rz(t, QUARTER_PI),         clifford(C::h(t)),     clifford(C::cx(a, b)),
            rz(a, QUARTER_PI),         rz(b, -QUARTER_PI),    clifford(C::cx(a, b))};
}

// Reads row 0 and row d of a row-major matrix. For RZ(phi) RY(theta) RZ(lambda), the first column
// is e^{-i(phi+lambda)/2} cos(theta/2) over e^{i(phi-lambda)/2} sin(theta/2). theta comes from the
// two moduli, and phi and lambda come from the two arguments once the determinant's phase is
// removed.
std::array<double, 3> euler_angles(const matrix::Matrix& m) {
    const std::size_t d = m.dim;
    const matrix::Complex m00 = entry(m, 0), m01 = entry(m, 1);
    const matrix::Complex m10 = entry(m, d), m11 = entry(m, d + 1);
    const double half = std::atan2(modulus(m10), modulus(m00));
    const double theta = 2.0 * half;
    const matrix::Complex det = m00 * m11 - m01 * m10;
    const matrix::Complex s = principal_sqrt(det);
    // Dividing by a square root of the determinant makes the determinant 1. For X: det = -1 and s
    // = i, so v00 = 0 and v10 = -i.
    const matrix::Complex v00 = divide(m00, s);
    const matrix::Complex v10 = divide(m10, s);
    const double a00 = std::atan2(v00.im, v00.re);
    const double a10 = std::atan2(v10.im, v10.re);
    double phi, lambda;
    // When one entry vanishes only phi+lambda or phi-lambda is fixed, so lambda is set to 0. For X
    // this gives phi = -pi and theta = pi, and RZ(-pi) RY(pi) = -i X.
    if (modulus(v10) < 1e-12) {
        phi = -2.0 * a00;
        lambda = 0.0;
    } else if (modulus(v00) < 1e-12) {
        phi = 2.0 * a10;
        lambda = 0.0;
    } else {
        phi = (-2.0 * a00 + 2.0 * a10) * 0.5;
        lambda = (-2.0 * a00 - 2.0 * a10) * 0.5;
    }
    return {theta, phi, lambda};
}

std::optional<std::vector<Step>> decompose(const circuit::Gate& gate,
                                           std::span<const uint64_t> qubits) {
    using circuit::GateKind;
    // Lowering comes first, so a gate that is always Clifford yields no rotation.
    if (std::optional<std::vector<C>> lowered = stabilizer::lower(gate, qubits)) {
        std::vector<Step> steps;
        steps.reserve(lowered->size());
        for (const C& g : *lowered) steps.push_back(clifford(g));
        return steps;
    }
    const uint64_t q = qubit_at(qubits, 0);
    const double angle = gate.angles[0];
    const double half = angle * 0.5;
    const double minus_half = angle * -0.5;
    switch (gate.kind) {
        case GateKind::T: return std::vector<Step>{rz(q, QUARTER_PI)};
        case GateKind::Tdg: return std::vector<Step>{rz(q, -QUARTER_PI)};
        case GateKind::RX: return std::vector<Step>{rot({{q, 'X'}}, angle)};
        case GateKind::RY: return std::vector<Step>{rot({{q, 'Y'}}, angle)};
        case GateKind::RZ:
        case GateKind::P: return std::vector<Step>{rz(q, angle)};
        case GateKind::U:
            // In time order RZ(angles[2]), then RY(angles[0]), then RZ(angles[1]): the product
            // RZ(angles[1]) RY(angles[0]) RZ(angles[2]).
            return std::vector<Step>{rz(q, gate.angles[2]), rot({{q, 'Y'}}, gate.angles[0]),
                                     rz(q, gate.angles[1])};
        case GateKind::CP: {
            const uint64_t b = qubit_at(qubits, 1);
            // The phase on |11> is exp(i angle (I - Za - Zb + ZaZb)/4). That gives Z rotations by
            // angle/2 on each qubit and a ZZ rotation by -angle/2, up to global phase. The three
            // commute, so their order is free.
            return std::vector<Step>{rz(q, half), rz(b, half), rot({{q, 'Z'}, {b, 'Z'}}, minus_half)};
        }
        case GateKind::CRX:
        case GateKind::CRY:
        case GateKind::CRZ: {
            const char letter = gate.kind == GateKind::CRX ? 'X' : gate.kind == GateKind::CRY ? 'Y' : 'Z';
            const uint64_t t = qubit_at(qubits, 1);
            // |0><0| I + |1><1| R_P(angle) = exp(-i angle/4 P) exp(i angle/4 Zc P), exactly: a
            // rotation of the target by half and of Zc P by minus half.
            return std::vector<Step>{rot({{t, letter}}, half), rot({{q, 'Z'}, {t, letter}}, minus_half)};
        }
        case GateKind::RZZ: return std::vector<Step>{rot({{q, 'Z'}, {qubit_at(qubits, 1), 'Z'}}, angle)};
        case GateKind::RXX: return std::vector<Step>{rot({{q, 'X'}, {qubit_at(qubits, 1), 'X'}}, angle)};
        case GateKind::CH: {
            const uint64_t t = qubit_at(qubits, 1);
            return std::vector<Step>{clifford(C::s(t)),   clifford(C::h(t)),  rz(t, QUARTER_PI),
                                     clifford(C::cx(q, t)), rz(t, -QUARTER_PI), clifford(C::h(t)),
                                     clifford(C::sdg(t))};
        }
        case GateKind::CCX: return toffoli(q, qubit_at(qubits, 1), qubit_at(qubits, 2));
        case GateKind::CSWAP: {
            const uint64_t a = qubit_at(qubits, 1), b = qubit_at(qubits, 2);
            // CSWAP = CX(b,a), Toffoli with target b, CX(b,a): 17 steps, 7 of them rotations.
            std::vector<Step> steps{clifford(C::cx(b, a))};
            for (Step& s : toffoli(q, a, b)) steps.push_back(std::move(s));
            steps.push_back(clifford(C::cx(b, a)));
            return steps;
        }
        case GateKind::Unitary: {
            // Only 2x2 matrices are split. A larger unitary gives no list.
            if (gate.unitary.dim != 2) return std::nullopt;
            const auto [theta, phi, lambda] = euler_angles(gate.unitary);
            return std::vector<Step>{rotation({q, 'Z'}, lambda), rotation({q, 'Y'}, theta),
                                     rotation({q, 'Z'}, phi)};
        }
        default:
            // The always-Clifford kinds were lowered above.
            return std::nullopt;
    }
}

uint64_t rotation_count(const circuit::Gate& gate, std::span<const uint64_t> qubits) {
    const std::optional<std::vector<Step>> steps = decompose(gate, qubits);
    uint64_t count = 0;
    if (steps)
        for (const Step& s : *steps) count += std::holds_alternative<Rotation>(s.value);
    return count;
}

}  // namespace nearclifford
