#include "statevector/state.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <type_traits>

#include "error.hpp"
#include "parallel.hpp"

namespace state {

namespace {

// copy_to writes amplitudes as (real, imaginary) pairs of doubles.
static_assert(sizeof(matrix::Complex) == 2 * sizeof(double) && std::is_standard_layout_v<matrix::Complex>);

constexpr std::size_t SWAP_BLOCKS_PER_TASK = 4096;
constexpr std::size_t COPY_INDICES_PER_TASK = 16384;

// move_to works on double blocks of 64 bytes, which are also 4 amplitudes of its output: a page
// of the output is 2^6 blocks, and the state is given back in ranges of 2^15 blocks (2 MiB, the
// mapping's alignment and a huge page).
constexpr unsigned PAGE_BLOCK_BITS = 6;
constexpr unsigned RANGE_BLOCK_BITS = 15;
// A group larger than 16 MiB and than a sixteenth of the state is made smaller by one swap pass
// first; below that, the memory it holds beside the state costs less than the pass.
constexpr unsigned MOST_GROUP_BLOCK_BITS = 18;
constexpr unsigned GROUP_SHARE_BITS = 4;
// Blocks copied between one count of the output and the discards that follow it (16 MiB).
constexpr unsigned WINDOW_BLOCK_BITS = 18;
constexpr std::size_t MOVE_PAGES_PER_TASK = 32;

// Logical-to-physical index translation by table lookup: the logical index is cut into
// 11-bit digits and each digit's physical bits are read from its own 2048-entry table.
struct IndexMap {
    static constexpr unsigned DIGIT = 11;
    std::vector<std::array<uint64_t, 1u << DIGIT>> tables;

    explicit IndexMap(const std::vector<uint64_t>& qubit_map) {
        const std::size_t n = qubit_map.size();
        tables.resize((n + DIGIT - 1) / DIGIT);
        for (std::size_t d = 0; d < tables.size(); ++d) {
            for (uint64_t v = 0; v < (1u << DIGIT); ++v) {
                uint64_t bits = 0;
                for (unsigned b = 0; b < DIGIT && d * DIGIT + b < n; ++b)
                    bits |= ((v >> b) & 1) << qubit_map[d * DIGIT + b];
                tables[d][v] = bits;
            }
        }
    }

    uint64_t physical(uint64_t logical) const {
        uint64_t bits = 0;
        for (std::size_t d = 0; d < tables.size(); ++d)
            bits |= tables[d][(logical >> (d * DIGIT)) & ((1u << DIGIT) - 1)];
        return bits;
    }
};

// How move_to cuts the blocks of a state into groups that each fill whole pages of the output
// from whole ranges of the state. A group is the blocks with given values of the `fixed` logical
// block bits. The six lowest logical bits vary within it (whole output pages), and so do all
// physical bits below RANGE_BLOCK_BITS (whole ranges); the `crossing` physical bits above, which
// hold some of the six lowest logical bits, vary too, so a group reads 2^|crossing| ranges.
// Longer ranges would not make groups smaller: each bit more of a range frees at most one
// crossing bit.
struct Groups {
    uint64_t free = 0;      // logical block bits that vary within a group
    uint64_t fixed = 0;     // the other logical block bits, which number the groups
    uint64_t crossing = 0;  // physical block bits of the ranges' starts that vary within a group
    unsigned bits() const { return static_cast<unsigned>(std::popcount(free)); }
};

// The groups for `position` (logical block bit -> physical block bit).
Groups cut_into_groups(const std::vector<uint64_t>& position) {
    Groups groups;
    for (unsigned j = 0; j < position.size(); ++j) {
        const uint64_t bit = uint64_t{1} << j;
        if (position[j] < RANGE_BLOCK_BITS) {
            groups.free |= bit;
        } else if (j < PAGE_BLOCK_BITS) {
            groups.free |= bit;
            groups.crossing |= uint64_t{1} << position[j];
        } else {
            groups.fixed |= bit;
        }
    }
    return groups;
}

bool is_identity(const std::vector<uint64_t>& qubit_map) {
    for (std::size_t q = 0; q < qubit_map.size(); ++q)
        if (qubit_map[q] != q) return false;
    return true;
}

// A double block holds 4 real parts then 4 imaginary parts: writes them as the amplitudes
// (re, im) of its 4 indices.
inline void interleave_block(const double* block, double* pairs) {
    const __m256d re = _mm256_loadu_pd(block);
    const __m256d im = _mm256_loadu_pd(block + 4);
    const __m256d even = _mm256_unpacklo_pd(re, im);  // re0 im0 re2 im2
    const __m256d odd = _mm256_unpackhi_pd(re, im);   // re1 im1 re3 im3
    _mm256_storeu_pd(pairs, _mm256_permute2f128_pd(even, odd, 0x20));
    _mm256_storeu_pd(pairs + 4, _mm256_permute2f128_pd(even, odd, 0x31));
}

template <class Float>
matrix::Complex read_physical(const Float* data, uint64_t p) {
    constexpr unsigned L = kernels::LANES<Float>;
    constexpr unsigned B = kernels::LANE_BITS<Float>;
    const Float* block = data + (p >> B) * (2 * L);
    return {static_cast<double>(block[p & (L - 1)]), static_cast<double>(block[L + (p & (L - 1))])};
}

}  // namespace

template <class Float>
std::variant<StateVector<Float>, int> StateVector<Float>::zero(uint64_t num_qubits, ledger::Reserved counted) {
    if (num_qubits > MAX_QUBITS) error::fail("too many qubits");
    const uint64_t amplitudes = std::max<uint64_t>(uint64_t{1} << num_qubits, LANES);
    auto allocated = memory::Buffer<Float>::allocate(2 * amplitudes, std::move(counted));
    if (const int* code = std::get_if<int>(&allocated)) return *code;
    StateVector state;
    state.buffer = std::move(std::get<memory::Buffer<Float>>(allocated));
    state.qubit_map.resize(num_qubits);
    for (uint64_t q = 0; q < num_qubits; ++q) state.qubit_map[q] = q;
    state.buffer.ptr[0] = Float{1};
    return state;
}

template <class Float>
uint64_t StateVector<Float>::mapped_bytes(uint64_t num_qubits) {
    if (num_qubits > MAX_QUBITS) error::fail("too many qubits");
    const uint64_t amplitudes = std::max<uint64_t>(uint64_t{1} << num_qubits, LANES);
    // At most 2^59 bytes: far from where the rounding could overflow.
    return *memory::mapped_size(2 * amplitudes * sizeof(Float));
}

template <class Float>
void StateVector<Float>::swap_physical(std::span<const std::pair<uint64_t, uint64_t>> pairs) {
    const uint64_t n = num_qubits();
    uint64_t seen = 0;
    for (const auto& [a, b] : pairs) {
        if (a == b || a < LANE_BITS || b < LANE_BITS) error::fail("swap of a lane qubit");
        // A position past the state would move blocks outside the buffer.
        error::check(a < n && b < n, "a < self.num_qubits() && b < self.num_qubits()");
        const uint64_t bits = (uint64_t{1} << (a - LANE_BITS)) | (uint64_t{1} << (b - LANE_BITS));
        if (seen & bits) error::fail("qubit swapped twice in one pass");
        seen |= bits;
    }
    if (pairs.empty()) return;

    std::vector<std::pair<unsigned, unsigned>> block_pairs;
    for (const auto& [a, b] : pairs)
        block_pairs.emplace_back(static_cast<unsigned>(a - LANE_BITS), static_cast<unsigned>(b - LANE_BITS));
    const uint64_t mask = seen;
    auto exchanged = [&](uint64_t bits) {  // the swapped-bit pattern that `bits` moves to
        uint64_t out = 0;
        for (const auto& [x, y] : block_pairs) out |= (((bits >> x) & 1) << y) | (((bits >> y) & 1) << x);
        return out;
    };

    // Blocks are visited in runs over the lowest free bits (up to 64 blocks), one run per
    // placement of the swapped bits: each exchange then moves two runs of nearby blocks, where
    // visiting blocks in index order would scatter the partners over as many distant streams as
    // there are placements, and runs of single blocks (when many bits are swapped) would touch
    // a new line of memory at every step on both sides. Block i and its partner j share all
    // free bits, so i < j exactly when the placement's bits are below the partner's, and each
    // pair of blocks is exchanged once, by its lower index.
    const uint64_t free = (num_blocks() - 1) & ~mask;
    const unsigned swapped_bits = static_cast<unsigned>(std::popcount(mask));
    const unsigned free_bits = static_cast<unsigned>(std::popcount(free));
    const unsigned inner_bits = std::min(free_bits, 6u);
    const uint64_t inner_mask = _pdep_u64((uint64_t{1} << inner_bits) - 1, free);
    const uint64_t outer_mask = free & ~inner_mask;
    const uint64_t placements = uint64_t{1} << swapped_bits;
    const uint64_t runs = placements << std::popcount(outer_mask);
    const uint64_t run_length = uint64_t{1} << inner_bits;
    const std::size_t runs_per_task = std::max<uint64_t>(1, SWAP_BLOCKS_PER_TASK / run_length);
    Float* data = buffer.ptr;
    parallel::for_ranges(runs, runs_per_task, [&](std::size_t begin, std::size_t end) {
        // Copies: the block stores may alias anything, so captured values would be reloaded.
        Float* const first = data;
        const uint64_t swapped = mask, outer = outer_mask, runs_inner = inner_mask, length = run_length;
        const unsigned shift = swapped_bits;
        const uint64_t placement_mask = placements - 1;
        for (uint64_t x = begin; x < end; ++x) {
            const uint64_t from = _pdep_u64(x & placement_mask, swapped);
            const uint64_t to = exchanged(from);
            if (from >= to) continue;
            const uint64_t base = _pdep_u64(x >> shift, outer);
            uint64_t inner = 0;
            for (uint64_t t = 0; t < length; ++t) {
                Float* p = first + (base | from | inner) * (2 * LANES);
                Float* q = first + (base | to | inner) * (2 * LANES);
                const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p) + 1);
                const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
                const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q) + 1);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), q0);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(p) + 1, q1);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), p0);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(q) + 1, p1);
                inner = ((inner | ~runs_inner) + 1) & runs_inner;
            }
        }
    });

    for (uint64_t& position : qubit_map) {
        for (const auto& [a, b] : pairs) {
            if (position == a) position = b;
            else if (position == b) position = a;
        }
    }
}

template <class Float>
void StateVector<Float>::apply(const matrix::Matrix& matrix, std::span<const uint64_t> targets,
                               std::span<const kernels::Control> controls) {
    const uint64_t n = num_qubits();
    auto check_range = [&](uint64_t q) {
        if (q >= n)
            error::fail("qubit " + std::to_string(q) + " out of range for " + std::to_string(n) + " qubits");
    };
    for (uint64_t t : targets) check_range(t);
    for (const auto& c : controls) check_range(c.first);
    // No targets: only a 1x1 matrix that is not exactly 1 (a global or controlled phase) does
    // anything; controls alone leave the state as it was.
    if (targets.empty() &&
        (matrix.dim != 1 || matrix.entries[0] == matrix::Complex{1.0, 0.0}))
        return;

    std::vector<uint64_t> physical_targets(targets.size());
    for (std::size_t j = 0; j < targets.size(); ++j) physical_targets[j] = qubit_map[targets[j]];
    std::vector<kernels::Control> physical_controls(controls.size());
    for (std::size_t j = 0; j < controls.size(); ++j)
        physical_controls[j] = {qubit_map[controls[j].first], controls[j].second};

    const kernels::Plan<Float> plan =
        kernels::Plan<Float>::make(matrix, physical_targets, physical_controls, region_bits());
    plan.apply(buffer.ptr, true);
}

template <class Float>
matrix::Complex StateVector<Float>::amplitude(uint64_t index) const {
    error::check(index < len(), "index < self.len()");
    uint64_t p = 0;
    for (std::size_t q = 0; q < qubit_map.size(); ++q) p |= ((index >> q) & 1) << qubit_map[q];
    return read_physical(buffer.ptr, p);
}

template <class Float>
void StateVector<Float>::copy_to(matrix::Complex* out) const
    requires std::same_as<Float, double>
{
    const double* data = buffer.ptr;
    const uint64_t count = len();
    if (is_identity(qubit_map)) {
        if (count < 4) {
            for (uint64_t i = 0; i < count; ++i) out[i] = read_physical(data, i);
            return;
        }
        // Whole blocks per task.
        auto* pairs = reinterpret_cast<double*>(out);
        parallel::for_ranges(count / 4, COPY_INDICES_PER_TASK / 4, [data, pairs](std::size_t begin, std::size_t end) {
            for (uint64_t b = begin; b < end; ++b) interleave_block(data + 8 * b, pairs + 8 * b);
        });
        return;
    }
    const IndexMap map(qubit_map);
    parallel::for_ranges(count, COPY_INDICES_PER_TASK, [&map, data, out](std::size_t begin, std::size_t end) {
        for (uint64_t i = begin; i < end; ++i) out[i] = read_physical(data, map.physical(i));
    });
}

template <class Float>
void StateVector<Float>::move_to(matrix::Complex* out, ledger::Reserved& out_count) &&
    requires std::same_as<Float, double>
{
    const uint64_t n = num_qubits();
    for (unsigned q = 0; q < LANE_BITS && q < n; ++q) error::check(qubit_map[q] == q, "lane qubits in place");
    if (n <= LANE_BITS + RANGE_BLOCK_BITS) {  // one range at most
        out_count.grow_to(out_count.bytes() + len() * sizeof(matrix::Complex));
        copy_to(out);
        *this = StateVector{};
        return;
    }
    const unsigned block_bits = static_cast<unsigned>(n - LANE_BITS);
    auto block_positions = [&] {
        std::vector<uint64_t> position(block_bits);
        for (unsigned j = 0; j < block_bits; ++j) position[j] = qubit_map[j + LANE_BITS] - LANE_BITS;
        return position;
    };
    std::vector<uint64_t> position = block_positions();
    Groups groups = cut_into_groups(position);
    if (groups.bits() > std::max(MOST_GROUP_BLOCK_BITS, block_bits - GROUP_SHARE_BITS)) {
        // The cache-blocked driver left too many of the lowest logical bits far up: one swap pass
        // brings each below the first range, into a position that a higher logical bit held.
        std::vector<uint64_t> logical_at(block_bits);
        for (unsigned j = 0; j < block_bits; ++j) logical_at[position[j]] = j;
        std::vector<std::pair<uint64_t, uint64_t>> pairs;
        unsigned slot = RANGE_BLOCK_BITS;
        for (unsigned j = 0; j < PAGE_BLOCK_BITS; ++j) {
            if (position[j] < RANGE_BLOCK_BITS) continue;
            do --slot;
            while (logical_at[slot] < PAGE_BLOCK_BITS);
            pairs.emplace_back(position[j] + LANE_BITS, slot + LANE_BITS);
        }
        swap_physical(pairs);
        position = block_positions();
        groups = cut_into_groups(position);
    }

    const IndexMap map(position);  // logical block index -> physical block index
    std::array<uint64_t, uint64_t{1} << PAGE_BLOCK_BITS> low{};
    bool in_place = true;  // the lowest logical bits where they belong: a page is one stream
    for (uint64_t i = 0; i < low.size(); ++i) {
        low[i] = map.physical(i);
        in_place = in_place && low[i] == i;
    }
    const unsigned group_bits = groups.bits();
    const unsigned pages_bits = group_bits - PAGE_BLOCK_BITS;
    const uint64_t page_mask = (uint64_t{1} << pages_bits) - 1;
    const uint64_t group_count = uint64_t{1} << (block_bits - group_bits);
    const uint64_t group_bytes = uint64_t{64} << group_bits;
    const uint64_t range_blocks = uint64_t{1} << RANGE_BLOCK_BITS;
    const uint64_t ranges_per_group = uint64_t{1} << std::popcount(groups.crossing);
    uint64_t window_groups = std::min(
        group_count, uint64_t{1} << (std::max(WINDOW_BLOCK_BITS, group_bits) - group_bits));
    const double* data = buffer.ptr;
    double* pairs = reinterpret_cast<double*>(out);
    std::vector<uint64_t> starts;
    for (uint64_t first = 0; first < group_count;) {
        uint64_t count = std::min(window_groups, group_count - first);
        if (!out_count.try_grow_to(out_count.bytes() + count * group_bytes)) {
            // Short of room for a whole window: one group at a time from here on.
            window_groups = count = 1;
            out_count.grow_to(out_count.bytes() + group_bytes);
        }
        parallel::for_ranges(count << pages_bits, MOVE_PAGES_PER_TASK, [&](std::size_t begin, std::size_t end) {
            // Copies: the block stores may alias anything, so captured values would be reloaded.
            const double* const source = data;
            double* const target = pairs;
            const uint64_t free = groups.free, fixed = groups.fixed, mask = page_mask, group = first;
            const unsigned shift = pages_bits;
            const std::array<uint64_t, uint64_t{1} << PAGE_BLOCK_BITS> offsets = low;
            for (uint64_t p = begin; p < end; ++p) {
                const uint64_t logical =
                    _pdep_u64((p & mask) << PAGE_BLOCK_BITS, free) | _pdep_u64(group + (p >> shift), fixed);
                const double* from = source + 8 * map.physical(logical);
                double* to = target + 8 * logical;
                if (in_place) {
                    for (uint64_t i = 0; i < offsets.size(); ++i) interleave_block(from + 8 * i, to + 8 * i);
                } else {
                    for (uint64_t i = 0; i < offsets.size(); ++i) interleave_block(from + 8 * offsets[i], to + 8 * i);
                }
            }
        });
        starts.clear();
        for (uint64_t g = first; g < first + count; ++g) {
            const uint64_t base = map.physical(_pdep_u64(g, groups.fixed));
            for (uint64_t k = 0; k < ranges_per_group; ++k) starts.push_back(base | _pdep_u64(k, groups.crossing));
        }
        std::sort(starts.begin(), starts.end());
        for (std::size_t i = 0; i < starts.size();) {
            std::size_t j = i + 1;
            while (j < starts.size() && starts[j] == starts[j - 1] + range_blocks) ++j;
            buffer.discard(starts[i] * 64, (j - i) * range_blocks * 64);
            i = j;
        }
        first += count;
    }
    *this = StateVector{};
}

template <class Float>
std::vector<matrix::Complex> StateVector<Float>::to_vec() const
    requires std::same_as<Float, double>
{
    std::vector<matrix::Complex> out(len());
    copy_to(out.data());
    return out;
}

template struct StateVector<double>;
template struct StateVector<float>;

}  // namespace state
