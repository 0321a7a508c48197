#include "stabilizer/clifford.hpp"

#include <cmath>

#include "error.hpp"

namespace stabilizer {

const char* kind_name(Clifford::Kind kind) {
    switch (kind) {
        case Clifford::Kind::H: return "H";
        case Clifford::Kind::S: return "S";
        case Clifford::Kind::Sdg: return "Sdg";
        case Clifford::Kind::X: return "X";
        case Clifford::Kind::Y: return "Y";
        case Clifford::Kind::Z: return "Z";
        case Clifford::Kind::CX: return "CX";
        case Clifford::Kind::CZ: return "CZ";
        case Clifford::Kind::Swap: return "Swap";
    }
    return "?";
}

std::string Clifford::debug() const {
    std::string text = kind_name(kind);
    text += "(" + std::to_string(a);
    if (two_qubit()) text += ", " + std::to_string(b);
    return text + ")";
}

namespace {

constexpr double FRAC_PI_2 = 1.5707963267948966;
constexpr double FRAC_PI_4 = 0.7853981633974483;

// The quotient by the double nearest pi/2 is off by about 1.5e-16 of itself; below this many
// quarter turns that stays under 1e-11, far inside the tolerance, and the quotient is trusted.
// Beyond it the error grows towards the tolerance, and from 2^53 on every quotient is whole.
constexpr double TRUSTED_QUOTIENT = 65536.0;

// Whole quarter turns, 0..3, of a quotient within 1e-9 of a whole number, else none.
std::optional<uint8_t> whole_quarters(double d) {
    // Round half away from zero; the constant is the largest double below 0.5, so that
    // 0.49999999999999994 itself rounds to 0.
    const double e = std::trunc(d + std::copysign(0.49999999999999994, d));
    // Strict comparison on the quotient; NaN (also from an infinite angle) fails it.
    if (!(std::fabs(d - e) < 1e-9)) return std::nullopt;
    double r = e - 4.0 * std::trunc(e / 4.0);
    if (r < 0) r += 4.0;
    return static_cast<uint8_t>(r);
}

// The angle of (cos x, sin x) in [-pi, pi]. The library reduces x exactly, so this is x modulo
// 2 pi to rounding however large x is, and it is the same sine and cosine the gate matrices use.
double reduced(double x) {
    double s, c;
    ::sincos(x, &s, &c);
    return std::atan2(s, c);
}

}  // namespace

std::optional<uint8_t> quarter_turns(double angle) {
    const double d = angle / FRAC_PI_2;
    if (!(std::fabs(d) > TRUSTED_QUOTIENT) || std::isinf(d)) return whole_quarters(d);
    return whole_quarters(reduced(angle) / FRAC_PI_2);
}

std::optional<uint8_t> half_angle_quarter_turns(double angle) {
    const double d = angle / FRAC_PI_2;
    if (!(std::fabs(d) > TRUSTED_QUOTIENT) || std::isinf(d)) return whole_quarters(d);
    // The half angle in eighth turns is the whole angle in quarter turns; a half turn of the
    // half angle is a global sign, which whole_quarters drops with the count modulo 4.
    return whole_quarters(reduced(angle * 0.5) / FRAC_PI_4);
}

void rz(uint8_t k, uint64_t q, std::vector<Clifford>& out) {
    switch (k) {
        case 1: out.push_back(Clifford::s(q)); break;
        case 2: out.push_back(Clifford::z(q)); break;
        case 3: out.push_back(Clifford::sdg(q)); break;
        default: break;
    }
}

namespace {

uint64_t qubit_at(std::span<const uint64_t> qubits, std::size_t index) {
    if (index >= qubits.size())
        error::index_out_of_bounds(qubits.size(), index);
    return qubits[index];
}

}  // namespace

std::optional<std::vector<Clifford>> lower(const circuit::Gate& gate,
                                           std::span<const uint64_t> qubits) {
    using circuit::GateKind;
    using C = Clifford;
    std::vector<Clifford> out;
    // Angle tests come first: a gate that is not Clifford never reads its qubits.
    std::optional<uint8_t> k;
    switch (gate.kind) {
        case GateKind::RX: case GateKind::RY: case GateKind::RZ: case GateKind::RZZ:
        case GateKind::RXX:
            k = half_angle_quarter_turns(gate.angles[0]);
            if (!k) return std::nullopt;
            break;
        case GateKind::P: case GateKind::CP:
            k = quarter_turns(gate.angles[0]);
            if (!k) return std::nullopt;
            break;
        case GateKind::T: case GateKind::Tdg: case GateKind::CH: case GateKind::CRX:
        case GateKind::CRY: case GateKind::CRZ: case GateKind::CCX: case GateKind::CSWAP:
            return std::nullopt;
        case GateKind::Unitary:
            // A zero-qubit unitary is a global phase and reads no qubit.
            if (gate.arity() == 0) return out;
            return std::nullopt;
        default:
            break;
    }
    switch (gate.kind) {
        case GateKind::I: break;
        case GateKind::H: out.push_back(C::h(qubit_at(qubits, 0))); break;
        case GateKind::X: out.push_back(C::x(qubit_at(qubits, 0))); break;
        case GateKind::Y: out.push_back(C::y(qubit_at(qubits, 0))); break;
        case GateKind::Z: out.push_back(C::z(qubit_at(qubits, 0))); break;
        case GateKind::S: out.push_back(C::s(qubit_at(qubits, 0))); break;
        case GateKind::Sdg: out.push_back(C::sdg(qubit_at(qubits, 0))); break;
        case GateKind::SX:
        case GateKind::SXdg: {
            const uint64_t q = qubit_at(qubits, 0);
            out = {C::h(q), gate.kind == GateKind::SX ? C::s(q) : C::sdg(q), C::h(q)};
            break;
        }
        case GateKind::RX: {
            const uint64_t q = qubit_at(qubits, 0);
            out.push_back(C::h(q));
            rz(*k, q, out);
            out.push_back(C::h(q));
            break;
        }
        case GateKind::RY: {
            const uint64_t q = qubit_at(qubits, 0);
            out = {C::sdg(q), C::h(q)};
            rz(*k, q, out);
            out.push_back(C::h(q));
            out.push_back(C::s(q));
            break;
        }
        case GateKind::RZ:
        case GateKind::P: rz(*k, qubit_at(qubits, 0), out); break;
        case GateKind::U: {
            const auto theta = half_angle_quarter_turns(gate.angles[0]);
            if (!theta) return std::nullopt;
            const auto phi = quarter_turns(gate.angles[1]);
            if (!phi) return std::nullopt;
            const auto lam = quarter_turns(gate.angles[2]);
            if (!lam) return std::nullopt;
            const uint64_t q = qubit_at(qubits, 0);
            rz(*lam, q, out);
            out.push_back(C::sdg(q));
            out.push_back(C::h(q));
            rz(*theta, q, out);
            out.push_back(C::h(q));
            out.push_back(C::s(q));
            rz(*phi, q, out);
            break;
        }
        case GateKind::CX: out.push_back(C::cx(qubit_at(qubits, 0), qubit_at(qubits, 1))); break;
        case GateKind::CY: {
            const uint64_t a = qubit_at(qubits, 0), b = qubit_at(qubits, 1);
            out = {C::sdg(b), C::cx(a, b), C::s(b)};
            break;
        }
        case GateKind::CZ: out.push_back(C::cz(qubit_at(qubits, 0), qubit_at(qubits, 1))); break;
        case GateKind::CP:
            // Quarter and three-quarter turns are controlled S and S-dagger, not Clifford.
            if (*k == 1 || *k == 3) return std::nullopt;
            if (*k == 2) out.push_back(C::cz(qubit_at(qubits, 0), qubit_at(qubits, 1)));
            break;
        case GateKind::SWAP: out.push_back(C::swap(qubit_at(qubits, 0), qubit_at(qubits, 1))); break;
        case GateKind::RZZ: {
            const uint64_t a = qubit_at(qubits, 0), b = qubit_at(qubits, 1);
            out.push_back(C::cx(a, b));
            rz(*k, b, out);
            out.push_back(C::cx(a, b));
            break;
        }
        case GateKind::RXX: {
            const uint64_t a = qubit_at(qubits, 0), b = qubit_at(qubits, 1);
            out = {C::h(a), C::h(b), C::cx(a, b)};
            rz(*k, b, out);
            out.insert(out.end(), {C::cx(a, b), C::h(a), C::h(b)});
            break;
        }
        default:
            return std::nullopt;
    }
    return out;
}

bool is_clifford(std::span<const circuit::Instruction> instructions) {
    for (const circuit::Instruction& inst : instructions)
        if (const auto* g = std::get_if<circuit::Instruction::Gate>(&inst.step))
            if (!lower(g->gate, g->qubits)) return false;
    return true;
}

}  // namespace stabilizer
