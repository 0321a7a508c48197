/*
 * Holds a near-Clifford state as a column-layout inverse tableau, an ordered list of active
 * qubits, and a copy-on-write dense vector over those qubits. A rotation is pulled back through
 * the tableau; if its X part touches dormant qubits, they are gathered onto one qubit, which joins
 * the active list and doubles the vector. The rotation is then applied to the vector. A Z
 * measurement is decided one of three ways: it is fixed by the tableau, random through a dormant
 * qubit (only prepended gates change), or read and projected on the vector. In the last case a
 * basis change hands one position back to the dormant set. Each gate step clears the expectation
 * that probability_one caches for a following collapse of the same qubit.
 */
#include "nearclifford/state.hpp"

#include <algorithm>
#include <cmath>

#include "error.hpp"

namespace nearclifford {

using stabilizer::Clifford;
using stabilizer::tableau::Pauli;
using K = stabilizer::Clifford::Kind;

// ---------------------------------------------------------------------------------------------
// Shared dense vector.

void DenseHandle::release() noexcept {
    // A moved-from handle holds null, so releasing it, including from its destructor, does
    // nothing.
    if (shared_ == nullptr) return;
    // Release: this holder's reads happen before another holder's writes to a vector it now
    // owns alone; the last holder's acquire fence orders every earlier read before the free.
    if (shared_->references.fetch_sub(1, std::memory_order_release) == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        delete shared_;
    }
    shared_ = nullptr;
}

// The copy is made and given its own count of 1 before the shared reference is dropped, so the
// amplitudes are read while this holder still counts as a reader.
dense::Dense& DenseHandle::make_unique() {
    if (!unique()) {
        auto* copy = new SharedDense;
        copy->dense = shared_->dense;
        release();
        shared_ = copy;
    }
    return shared_->dense;
}

// A negative budget is shown as 0 bytes, as converting it to uint64_t directly would not be
// meaningful.
DenseTooLarge::DenseTooLarge(uint64_t active, double memory_bytes)
    : active_qubits(active),
      message("the `near_clifford` method cannot fit the dense vector of " + std::to_string(active) +
              " active qubits in the " + std::to_string(static_cast<uint64_t>(std::max(memory_bytes, 0.0))) +
              " bytes of memory available") {}

// ---------------------------------------------------------------------------------------------
// Construction and gates.

NearClifford NearClifford::create(uint64_t num_qubits, double memory_limit) {
    NearClifford s;
    s.tableau = stabilizer::tableau::Tableau::identity(num_qubits);
    s.num_qubits = num_qubits;
    s.memory_limit = memory_limit;
    return s;
}

std::optional<std::string> NearClifford::apply(const circuit::Gate& gate,
                                               std::span<const uint64_t> qubits) {
    // Decomposition happens before any change, so a gate that does not decompose leaves tableau,
    // active list and vector as they were.
    const std::optional<std::vector<Step>> steps = decompose(gate, qubits);
    if (!steps) return gate.debug() + " is not supported by the near-Clifford backend";
    apply_steps(*steps);
    return std::nullopt;
}

void NearClifford::grow_dense() {
    // The doubling holds the old and the new vector at once; a vector whose index no longer
    // fits a 64-bit mask is refused before any shift.
    const uint64_t k = active.size();
    // Written as a negated comparison so that a NaN byte count is refused along with one above the
    // limit.
    if (k >= 64 || !(dense::growth_bytes(k) <= memory_limit)) throw DenseTooLarge(k, memory_limit);
    dense_mut().grow();
}

void NearClifford::apply_steps(std::span<const Step> steps) {
    for (const Step& step : steps) {
        // Any step may change the tableau or the vector, either of which makes an expectation read
        // earlier by probability_one stale.
        cache.reset();
        if (const auto* g = std::get_if<Clifford>(&step.value)) {
            tableau.apply_layer(std::span<const Clifford>(g, 1));
            continue;
        }
        const Rotation& r = std::get<Rotation>(step.value);
        // The gathered qubit is appended, so it becomes the highest position and the highest bit
        // of every later mask. The peak is updated before the dry-run exit, which is how the dry
        // run learns it.
        Gathered gathered = gather_dormant(r.pauli.items());
        if (gathered.dormant) {
            active.push_back(*gathered.dormant);
            peak = std::max<uint64_t>(peak, active.size());
            if (dry_run) continue;
            grow_dense();
        }
        const dense::PauliMask mask = mask_of(gathered.pauli);
        // An empty mask means the pull-back has no support on active positions and no dormant X
        // part. It then acts on the state as plus or minus identity, so the rotation only adds a
        // global phase.
        if ((mask.x == 0 && mask.z == 0) || dry_run) continue;
        dense_mut().rotate(mask, r.angle);
    }
}

// ---------------------------------------------------------------------------------------------
// Representation changes.

Pauli NearClifford::pull_back(std::span<const PauliPair> pauli) const {
    // A lone X or Z pulls back to one tableau row as it stands, sign included.
    if (pauli.size() == 1 && (pauli[0].second == 'X' || pauli[0].second == 'Z') && pauli[0].first < tableau.n) {
        // Row q holds the pull-back of X_q and row n+q that of Z_q; for example, Z on qubit 2 of 5
        // reads row 7.
        const uint64_t r = pauli[0].first + (pauli[0].second == 'Z' ? tableau.n : 0);
        stabilizer::tableau::RowBits bits = tableau.row(r);
        return Pauli{tableau.sign(r), std::move(bits.x), std::move(bits.z)};
    }
    return tableau.pull_back(pauli);
}

std::vector<uint64_t> NearClifford::dormant_x(std::span<const uint64_t> x) const {
    std::vector<uint64_t> out;
    for_set_bits(x, [&](uint64_t q) {
        // A linear search of the active list for each set bit, so the cost is the X weight times
        // the number of active qubits.
        if (std::find(active.begin(), active.end(), q) == active.end()) out.push_back(q);
    });
    return out;
}

Gathered NearClifford::gather_dormant(std::span<const PauliPair> pauli) {
    Pauli pulled = pull_back(pauli);
    const std::vector<uint64_t> dormant = dormant_x(pulled.x);
    if (dormant.empty()) return Gathered{std::nullopt, std::move(pulled)};
    const uint64_t q = dormant[0];
    // CX(q, r) turns X_q X_r into X_q and acts trivially on two qubits in |0>.
    for (std::size_t i = 1; i < dormant.size(); ++i) prepend(Clifford::cx(q, dormant[i]));
    return Gathered{q, pull_back(pauli)};
}

void NearClifford::prepend(const Clifford& gate) {
    // Prepending works column by column, so the tableau is moved to columns once, and its own
    // layout bookkeeping is reset so it keeps that layout.
    tableau.mode = stabilizer::tableau::LayoutMode::Columns;
    tableau.balance = 0;
    tableau.cached_block.reset();
    if (!tableau.columns) {
        tableau.transpose(2 * tableau.n, tableau.n);
        tableau.columns = true;
    }
    const uint64_t sw = tableau.sign_words;
    const uint64_t n = tableau.n;
    // Only a two-qubit gate's second index is checked; single-qubit gates leave b unused.
    if (gate.a >= n || (gate.two_qubit() && gate.b >= n))
        error::fail("index out of bounds: " + gate.debug() + " on " + std::to_string(n) + " qubits");
    uint64_t* r = tableau.signs.data();
    uint64_t* xa = tableau.x.data() + gate.a * sw;
    uint64_t* za = tableau.z.data() + gate.a * sw;
    uint64_t* xb = tableau.x.data() + gate.b * sw;
    uint64_t* zb = tableau.z.data() + gate.b * sw;
    // Each word updates the signs and bits of 64 rows at once. The sign flips where G^-1 R G picks
    // up a minus; for example, H flips rows with Y on a, since H Y H = -Y.
    switch (gate.kind) {
        case K::H:
            for (uint64_t w = 0; w < sw; ++w) {
                r[w] ^= xa[w] & za[w];
                std::swap(xa[w], za[w]);
            }
            break;
        case K::S:
            for (uint64_t w = 0; w < sw; ++w) {
                r[w] ^= xa[w] & ~za[w];
                za[w] ^= xa[w];
            }
            break;
        case K::Sdg:
            for (uint64_t w = 0; w < sw; ++w) {
                r[w] ^= xa[w] & za[w];
                za[w] ^= xa[w];
            }
            break;
        case K::X: for (uint64_t w = 0; w < sw; ++w) r[w] ^= za[w]; break;
        case K::Y: for (uint64_t w = 0; w < sw; ++w) r[w] ^= xa[w] ^ za[w]; break;
        case K::Z: for (uint64_t w = 0; w < sw; ++w) r[w] ^= xa[w]; break;
        case K::CX: tableau.cx_columns(gate.a, gate.b); break;
        case K::CZ:
            for (uint64_t w = 0; w < sw; ++w) {
                const uint64_t x_a = xa[w], x_b = xb[w], z_a = za[w], z_b = zb[w];
                r[w] ^= x_a & x_b & (z_a ^ z_b);
                za[w] = z_a ^ x_b;
                zb[w] = z_b ^ x_a;
            }
            break;
        case K::Swap:
            for (uint64_t w = 0; w < sw; ++w) {
                std::swap(xa[w], xb[w]);
                std::swap(za[w], zb[w]);
            }
            break;
    }
    // While logging is on, every prepended gate is recorded in the order it was applied.
    if (log) log->push_back(gate);
}

void NearClifford::apply_virtual(const Clifford& gate) {
    auto virtual_qubit = [&](uint64_t p) {
        if (p >= active.size())
            error::index_out_of_bounds(active.size(), p);
        return active[p];
    };
    // The vector receives G^-1 and C becomes C * G, so C times the vector, the state itself, stays
    // the same. H, X, CX and CZ are their own inverses; S and Sdg swap.
    Clifford inverse = gate;
    switch (gate.kind) {
        case K::H: case K::X: case K::CX: case K::CZ: break;
        case K::S: inverse.kind = K::Sdg; break;
        case K::Sdg: inverse.kind = K::S; break;
        default:
            error::fail("internal error: entered unreachable code: " + gate.debug() + " is not used on positions");
    }
    Clifford mapped = gate;
    mapped.a = virtual_qubit(gate.a);
    if (gate.two_qubit()) mapped.b = virtual_qubit(gate.b);
    // A dry run has no amplitudes to change, but the tableau is still updated so that later
    // pull-backs and the peak come out as in a real run.
    if (!dry_run) dense_mut().apply(inverse);
    prepend(mapped);
}

dense::PauliMask NearClifford::mask_of(const Pauli& pauli) const {
    dense::PauliMask mask;
    mask.sign = pauli.sign;
    // Position i of the active list becomes bit i of the mask; positions from 64 on are left out.
    const std::size_t positions = std::min<std::size_t>(active.size(), 64);
    for (std::size_t i = 0; i < positions; ++i) {
        const uint64_t v = active[i];
        if (v / 64 >= pauli.x.size() || v / 64 >= pauli.z.size())
            error::fail("index out of bounds: qubit " + std::to_string(v) + " is past the pull-back");
        mask.x |= ((pauli.x[v / 64] >> (v % 64)) & 1) << i;
        mask.z |= ((pauli.z[v / 64] >> (v % 64)) & 1) << i;
    }
    return mask;
}

// ---------------------------------------------------------------------------------------------
// Measurement.

unsigned NearClifford::kind(uint64_t qubit) const {
    const PauliPair z{qubit, 'Z'};
    const Pauli pulled = pull_back(std::span<const PauliPair>(&z, 1));
    // Any dormant X bit makes the outcome random regardless of the vector. If there is none, an
    // empty mask means the pulled-back Z is plus or minus a product of Z on dormant qubits, so the
    // outcome is fixed.
    if (!dormant_x(pulled.x).empty()) return 1;
    const dense::PauliMask mask = mask_of(pulled);
    return (mask.x != 0 || mask.z != 0) ? 2 : 0;
}

std::vector<unsigned> NearClifford::kinds(std::span<const uint64_t> qubits) const {
    std::vector<unsigned> out;
    out.reserve(qubits.size());
    // The batched pass needs the column layout and pays off only for two or more qubits; otherwise
    // each qubit is asked one at a time.
    if (!tableau.columns || qubits.size() < 2) {
        for (uint64_t q : qubits) out.push_back(kind(q));
        return out;
    }
    // In the column layout row n+q (the pull-back of Z_q, whose sign plays no part here) is
    // spread over every column; one pass over the columns serves every qubit at once.
    const uint64_t n = tableau.n, sw = tableau.sign_words;
    // 0 dormant, 1 active at a position the masks cover, 2 active beyond them.
    std::vector<uint8_t> role(n, 0);
    // Positions from 64 on get role 2 and add nothing to active_rows, matching mask_of, which
    // ignores them.
    for (std::size_t i = 0; i < active.size(); ++i) role[active[i]] = i < 64 ? 1 : 2;
    std::vector<uint64_t> rows(2 * sw, 0);
    uint64_t* dormant_rows = rows.data();
    uint64_t* active_rows = rows.data() + sw;
    // For row r, dormant_rows ends with bit r set when that row has X on some dormant qubit.
    // active_rows ends with bit r set when the row has X or Z on some covered active position.
    for (uint64_t j = 0; j < n; ++j) {
        const uint64_t* xc = tableau.x.data() + j * sw;
        const uint64_t* zc = tableau.z.data() + j * sw;
        if (role[j] == 0) {
            for (uint64_t w = 0; w < sw; ++w) dormant_rows[w] |= xc[w];
        } else if (role[j] == 1) {
            for (uint64_t w = 0; w < sw; ++w) active_rows[w] |= xc[w] | zc[w];
        }
    }
    for (uint64_t q : qubits) {
        const uint64_t r = n + q;
        if ((dormant_rows[r / 64] >> (r % 64)) & 1) out.push_back(1);
        else out.push_back(((active_rows[r / 64] >> (r % 64)) & 1) ? 2 : 0);
    }
    return out;
}

namespace {

// p1 = (N - e) / (2N) for the expectation e of the measured Pauli and the norm N. Against N, not
// an assumed 1, an outcome whose projection has no weight gets exactly 0 (phi is an eigenvector,
// so e is exactly N or -N) and is never drawn. Clamped, as rounding can put |e| beyond N.
double probability_one_of(const dense::Expectation& read) {
    // For example, norm 1 and expectation 0.6 give p1 = 0.2, and expectation -N gives 1.
    return std::fmin(std::fmax((read.norm - read.value) / (2.0 * read.norm), 0.0), 1.0);
}

}  // namespace

double NearClifford::probability_one(uint64_t qubit) {
    const PauliPair z{qubit, 'Z'};
    // Gathering may prepend CX gates. These change the tableau but not the state, so asking for a
    // probability is not free of side effects.
    const Gathered gathered = gather_dormant(std::span<const PauliPair>(&z, 1));
    if (gathered.dormant) return 0.5;
    const dense::PauliMask mask = mask_of(gathered.pauli);
    // An empty mask with a set sign means the pulled-back Z is minus a product of Z on dormant
    // qubits, so outcome 1 is certain.
    if (mask.x == 0 && mask.z == 0) return mask.sign ? 1.0 : 0.0;
    if (dry_run) return 0.5;
    const dense::Expectation read = dense.get().expectation_and_norm(mask);
    // This cache is kept only until the next gate step or collapse, either of which clears it.
    cache = std::make_pair(qubit, read);
    return probability_one_of(read);
}

void NearClifford::collapse(uint64_t qubit, bool outcome) {
    const PauliPair z{qubit, 'Z'};
    const std::span<const PauliPair> measured(&z, 1);
    Gathered gathered = gather_dormant(measured);
    if (gathered.dormant) {
        // Random through dormant qubit d: reduce the measured Pauli to +-X_d by gates that act
        // trivially (d is |0> before C), then rotate X_d onto Z_d.
        const uint64_t d = *gathered.dormant;
        cache.reset();
        Pauli pulled = std::move(gathered.pauli);
        // A Y on d is first turned into X by prepending S(d), and then the Pauli is pulled back
        // again.
        if ((pulled.z[d / 64] >> (d % 64)) & 1) {
            prepend(Clifford::s(d));
            pulled = pull_back(measured);
        }
        // Each active qubit's X, Z or Y component is cleared by a gate controlled on d. Since d is
        // |0> before C, these gates leave the state as it is and only rewrite the tableau.
        const std::vector<uint64_t> positions = active;
        for (uint64_t m : positions) {
            const bool x = (pulled.x[m / 64] >> (m % 64)) & 1;
            const bool zb = (pulled.z[m / 64] >> (m % 64)) & 1;
            if (x && zb) {
                prepend(Clifford::s(m));
                prepend(Clifford::cx(d, m));
                prepend(Clifford::sdg(m));
            } else if (x) {
                prepend(Clifford::cx(d, m));
            } else if (zb) {
                prepend(Clifford::cz(d, m));
            }
        }
        // After H, the measured Pauli is plus or minus Z_d on a qubit still in |0>. X(d) then
        // makes the recorded outcome the +1 eigenvalue. The vector and active list stay untouched.
        prepend(Clifford::h(d));
        if (outcome != pulled.sign) prepend(Clifford::x(d));
        return;
    }
    const dense::PauliMask mask = mask_of(gathered.pauli);
    // With no dormant X and an empty mask, the outcome is fixed by the tableau and nothing is
    // projected.
    if (mask.x == 0 && mask.z == 0) return;  // determined

    if (!dry_run) {
        // The exchange empties the cache either way. The stored read is used only when it belongs
        // to this same qubit.
        const std::optional<std::pair<uint64_t, dense::Expectation>> cached = std::exchange(cache, std::nullopt);
        const dense::Expectation read =
            cached && cached->first == qubit ? cached->second : dense.get().expectation_and_norm(mask);
        // The kept side (phi +- P phi) / 2 has weight (N -+ e) / 2; scaling by that, not by the
        // probability, leaves it with norm 1 whatever norm N rounding had left.
        const double kept = (outcome ? read.norm - read.value : read.norm + read.value) * 0.5;
        // Also refuses NaN, which would pass a plain comparison with zero.
        if (!(kept > 0.0)) error::fail("collapsing onto an impossible outcome");
        dense_mut().project(mask, outcome ? -1.0 : 1.0, 0.5 / std::sqrt(kept));
    }

    // Basis changes on positions that turn the measured Pauli into +-Z at one position p.
    std::vector<Clifford> changes;
    uint64_t p;
    // The lowest X position becomes p. S turns a Y there into X, and CX from p clears the other X
    // bits; for example, x = 0b110 gives p = 1 and CX(1,2).
    if (mask.x != 0) {
        p = static_cast<uint64_t>(std::countr_zero(mask.x));
        if ((mask.z >> p) & 1) changes.push_back(Clifford::s(p));
        for (uint64_t rest = mask.x & (mask.x - 1); rest != 0; rest &= rest - 1)
            changes.push_back(Clifford::cx(p, static_cast<uint64_t>(std::countr_zero(rest))));
    } else {
        p = static_cast<uint64_t>(std::countr_zero(mask.z));
        // With Z only, CX onto p folds the other Z bits into p. For example, z = 0b101 gives p =
        // 0, and CX(2,0) leaves Z_0 alone.
        for (uint64_t rest = mask.z & ~(uint64_t{1} << p); rest != 0; rest &= rest - 1)
            changes.push_back(Clifford::cx(static_cast<uint64_t>(std::countr_zero(rest)), p));
    }
    dense::PauliMask reduced = mask;
    for (const Clifford& g : changes) conjugate(reduced, g);
    // If X remains at p, CZ clears the other Z bits, S removes a Z at p, and H turns X_p into Z_p.
    if (reduced.x != 0) {
        std::vector<Clifford> more;
        for (uint64_t rest = reduced.z & ~(uint64_t{1} << p); rest != 0; rest &= rest - 1)
            more.push_back(Clifford::cz(p, static_cast<uint64_t>(std::countr_zero(rest))));
        if ((reduced.z >> p) & 1) more.push_back(Clifford::s(p));
        more.push_back(Clifford::h(p));
        for (const Clifford& g : more) {
            conjugate(reduced, g);
            changes.push_back(g);
        }
    }
    for (const Clifford& g : changes) apply_virtual(g);
    // Position p is brought to |0> before shrink drops it. Erasing from active keeps the list's
    // order aligned with the vector's bit positions.
    if (outcome != reduced.sign) apply_virtual(Clifford::x(p));
    if (!dry_run) dense_mut().shrink(static_cast<unsigned>(p));
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(p));
}

// Only H, S, CX and CZ are handled, which are the kinds collapse builds; b is read only by the
// two-qubit cases.
void conjugate(dense::PauliMask& mask, const Clifford& gate) {
    auto bit = [](uint64_t v, uint64_t p) { return (v >> p) & 1; };
    auto put = [](uint64_t& v, uint64_t p, uint64_t b) { v = (v & ~(uint64_t{1} << p)) | (b << p); };
    uint64_t r = mask.sign;
    const uint64_t a = gate.a, b = gate.b;
    switch (gate.kind) {
        case K::H: {
            const uint64_t x = bit(mask.x, a), z = bit(mask.z, a);
            r ^= x & z;
            put(mask.x, a, z);
            put(mask.z, a, x);
            break;
        }
        case K::S: {
            const uint64_t x = bit(mask.x, a), z = bit(mask.z, a);
            r ^= x & (z ^ 1);
            put(mask.z, a, z ^ x);
            break;
        }
        case K::CX: {
            const uint64_t xc = bit(mask.x, a), zc = bit(mask.z, a), xt = bit(mask.x, b), zt = bit(mask.z, b);
            // The sign flips for CX when the control carries X and the target carries Z with equal
            // parity of target X and control Z.
            r ^= xc & zt & ((xt ^ zc) ^ 1);
            put(mask.x, b, xt ^ xc);
            put(mask.z, a, zc ^ zt);
            break;
        }
        case K::CZ: {
            const uint64_t xa = bit(mask.x, a), za = bit(mask.z, a), xb = bit(mask.x, b), zb = bit(mask.z, b);
            r ^= xa & xb & (za ^ zb);
            put(mask.z, b, zb ^ xa);
            put(mask.z, a, za ^ xb);
            break;
        }
        default:
            error::fail("internal error: entered unreachable code: " + gate.debug() + " is not used on positions");
    }
    mask.sign = r != 0;
}

}  // namespace nearclifford
