#include "statevector/kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <string>

#include "error.hpp"
#include "ledger.hpp"

namespace kernels {

namespace {

// The few AVX2 operations the sweeps use, one set per precision. A double lane moves as two
// 32-bit elements, so one vpermps index vector serves both precisions.
template <class Float>
struct Simd;

template <>
struct Simd<double> {
    using V = __m256d;
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V zero() { return _mm256_setzero_pd(); }
    static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }    // a*b + c
    static V fnma(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }  // -(a*b) + c
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V permute(V v, __m256i index) {
        return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), index));
    }
};

template <>
struct Simd<float> {
    using V = __m256;
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V zero() { return _mm256_setzero_ps(); }
    static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static V fnma(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V permute(V v, __m256i index) { return _mm256_permutevar8x32_ps(v, index); }
};

inline uint64_t pdep(uint64_t x, uint64_t mask) { return _pdep_u64(x, mask); }

// An empty asm statement that takes a vector in a register and may change it: the compiler
// must keep the loaded value in a register instead of folding the load into each use.
template <class V>
inline void in_register(V& v) {
    asm("" : "+x"(v));
}

// The next group base after `base`: the next subset of free_mask, control bits kept.
inline uint64_t next_base(uint64_t base, uint64_t free_mask, uint64_t control_bits) {
    return (((base | ~free_mask) + 1) & free_mask) | control_bits;
}

uint64_t group_count(const Layout& layout) {
    return uint64_t{1} << std::popcount(layout.free_mask);
}

// Dense group kernel for N blocks per group and M lane combinations. Every output lane is
// sum over (i, k), k fastest, of coefficient (j, i, k) times input member i permuted by P_k,
// accumulated as four fused chains from +0.0: A += cr*xr, B += ci*xi, C += cr*xi, D += ci*xr;
// then real = A - B and imaginary = C + D. Which chains run side by side is a matter of speed
// only, since every chain keeps its own order: wide shapes run one output row of three groups
// at a time (twelve chains sharing each coefficient load), small shapes two or three outputs
// of one group (eight or twelve chains sharing each input load).
template <class Float, unsigned N, unsigned M>
struct DenseSweep {
    static constexpr unsigned L = LANES<Float>;
    using S = Simd<Float>;
    using V = typename S::V;

    Float* region = nullptr;
    const Float* coefficients = nullptr;
    uint64_t free_mask = 0;
    uint64_t control_bits = 0;
    uint64_t offsets[N] = {};  // scalar offsets of the members from the group's first scalar
    LanePermutation permutations[M] = {};

    void operator()(uint64_t start, uint64_t end) const {
        if (start >= end) return;
        // The vector stores may alias anything, so the loop runs on a local copy whose fields
        // the compiler can keep in registers instead of reloading them after every store.
        const DenseSweep local = *this;
        local.sweep(start, end);
    }

    void sweep(uint64_t start, uint64_t end) const {
        __m256i perm[M];
        for (unsigned k = 1; k < M; ++k)
            perm[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(permutations[k].index));
        Float* const first = region;
        const uint64_t free = free_mask;
        const uint64_t held = control_bits;
        uint64_t base = pdep(start, free) | held;
        uint64_t t = start;
        if constexpr (ROWS_OF_THREE) {
            if (end - t >= 3) {
                // Software pipeline: while the rows of three groups run, the inputs of the
                // next three are loaded and permuted, three blocks before each row, into the
                // other half of the buffer, so that loads, permutes and stores overlap the
                // fused steps instead of stalling them at every third group.
                alignas(32) Float in[2][3][N][M][2][L];
                Float* current[3];
                Float* next[3];
                auto take = [&](Float* (&groups)[3]) {
                    for (Float*& g : groups) {
                        g = first + base * (2 * L);
                        base = next_base(base, free, held);
                    }
                };
                take(current);
                for (unsigned r = 0; r < 3; ++r) load_inputs(current[r], perm, in[0][r]);
                t += 3;
                unsigned half = 0;
                for (; t + 3 <= end; t += 3) {
                    take(next);
                    // The blocks of the three groups after `next` are requested from memory
                    // as those of `next` are loaded, so that a sweep over a state or region
                    // not yet in cache waits for memory less. (Past the range the subset
                    // step wraps to the first groups: harmless requests inside the region.)
                    const Float* later[3];
                    uint64_t ahead = base;
                    for (const Float*& g : later) {
                        g = first + ahead * (2 * L);
                        ahead = next_base(ahead, free, held);
                    }
#pragma GCC unroll 1
                    for (unsigned j = 0; j < N; ++j) {
#pragma GCC unroll 3
                        for (unsigned f = 3 * j; f < 3 * j + 3; ++f) {
                            load_block(next[f / N], f % N, perm, in[half ^ 1][f / N]);
                            _mm_prefetch(reinterpret_cast<const char*>(later[f / N] + offsets[f % N]), _MM_HINT_T0);
                        }
                        row_of_three(current, j, in[half]);
                    }
                    half ^= 1;
                    for (unsigned r = 0; r < 3; ++r) current[r] = next[r];
                }
#pragma GCC unroll 1
                for (unsigned j = 0; j < N; ++j) row_of_three(current, j, in[half]);
            }
        }
        for (; t < end; ++t) {
            group(first + base * (2 * L), perm);
            base = next_base(base, free, held);
        }
    }

    // Shapes with at least two blocks and eight inputs per group run one output row of three
    // groups per pass: the twelve chains hide the FMA latency, each coefficient vector is
    // loaded once for six fused steps and each input once for two, and the table is read once
    // per three groups (it outgrows L1 from six qubits on). Smaller shapes have too few fused
    // steps per row to pay for the pipeline (measured slower).
    static constexpr bool ROWS_OF_THREE = N >= 2 && N * M >= 8;

    // Member i of the group at g and its lane-permuted copies.
    void load_block(const Float* g, unsigned i, const __m256i* perm, Float (&buffer)[N][M][2][L]) const {
        const V r = S::load(g + offsets[i]);
        const V im = S::load(g + offsets[i] + L);
        S::store(buffer[i][0][0], r);
        S::store(buffer[i][0][1], im);
#pragma GCC unroll 8
        for (unsigned k = 1; k < M; ++k) {
            S::store(buffer[i][k][0], S::permute(r, perm[k]));
            S::store(buffer[i][k][1], S::permute(im, perm[k]));
        }
    }

    void load_inputs(const Float* g, const __m256i* perm, Float (&buffer)[N][M][2][L]) const {
#pragma GCC unroll 8
        for (unsigned i = 0; i < N; ++i) {
            const V r = S::load(g + offsets[i]);
            const V im = S::load(g + offsets[i] + L);
            S::store(buffer[i][0][0], r);
            S::store(buffer[i][0][1], im);
#pragma GCC unroll 8
            for (unsigned k = 1; k < M; ++k) {
                S::store(buffer[i][k][0], S::permute(r, perm[k]));
                S::store(buffer[i][k][1], S::permute(im, perm[k]));
            }
        }
    }

    // Output j of the three groups: for each input (i, k), the coefficient pair is loaded once
    // and each group's input pair once, into registers. Without the empty asm statements GCC
    // folds every load into both fused steps that use it, which doubles the loads per step.
    void row_of_three(Float* const (&groups)[3], unsigned j, const Float (&in)[3][N][M][2][L]) const {
        constexpr uint64_t row = uint64_t{N} * M * (2 * L);  // scalars per output member
        const Float* e = coefficients + j * row;
        V a[3], b[3], c[3], d[3];
#pragma GCC unroll 3
        for (unsigned r = 0; r < 3; ++r) a[r] = b[r] = c[r] = d[r] = S::zero();
#pragma GCC unroll 64
        for (unsigned i = 0; i < N; ++i) {
#pragma GCC unroll 8
            for (unsigned k = 0; k < M; ++k) {
                const unsigned at = (i * M + k) * (2 * L);
                V cr = S::load(e + at);
                V ci = S::load(e + at + L);
                in_register(cr);
                in_register(ci);
#pragma GCC unroll 3
                for (unsigned r = 0; r < 3; ++r) {
                    V xr = S::load(in[r][i][k][0]);
                    in_register(xr);
                    a[r] = S::fma(cr, xr, a[r]);
                    d[r] = S::fma(ci, xr, d[r]);
                    V xi = S::load(in[r][i][k][1]);
                    in_register(xi);
                    b[r] = S::fma(ci, xi, b[r]);
                    c[r] = S::fma(cr, xi, c[r]);
                }
            }
        }
#pragma GCC unroll 3
        for (unsigned r = 0; r < 3; ++r) {
            Float* out = groups[r] + offsets[j];
            S::store(out, S::sub(a[r], b[r]));
            S::store(out + L, S::add(c[r], d[r]));
        }
    }

    void group(Float* g, const __m256i* perm) const {
        if constexpr (N * M <= 4) {
            group_in_registers(g, perm);
        } else {
            group_through_buffer(g, perm);
        }
    }

    // Small groups: inputs, copies and coefficients all fit the 16 vector registers.
    void group_in_registers(Float* g, const __m256i* perm) const {
        V xr[N][M];
        V xi[N][M];
#pragma GCC unroll 4
        for (unsigned i = 0; i < N; ++i) {
            xr[i][0] = S::load(g + offsets[i]);
            xi[i][0] = S::load(g + offsets[i] + L);
#pragma GCC unroll 4
            for (unsigned k = 1; k < M; ++k) {
                xr[i][k] = S::permute(xr[i][0], perm[k]);
                xi[i][k] = S::permute(xi[i][0], perm[k]);
            }
        }
        if constexpr (N == 1) {
            V a = S::zero(), b = S::zero(), c = S::zero(), d = S::zero();
#pragma GCC unroll 4
            for (unsigned k = 0; k < M; ++k) {
                const Float* e = coefficients + k * (2 * L);
                const V cr = S::load(e);
                const V ci = S::load(e + L);
                a = S::fma(cr, xr[0][k], a);
                b = S::fma(ci, xi[0][k], b);
                c = S::fma(cr, xi[0][k], c);
                d = S::fma(ci, xr[0][k], d);
            }
            S::store(g + offsets[0], S::sub(a, b));
            S::store(g + offsets[0] + L, S::add(c, d));
        } else {
#pragma GCC unroll 2
            for (unsigned p = 0; p < N / 2; ++p) {
                V acc[8];
                pair_pass(p, [&](unsigned i, unsigned k, V& r, V& im) { r = xr[i][k]; im = xi[i][k]; }, acc);
                store_pair(g, p, acc);
            }
        }
    }

    // Wide groups: the inputs and their permuted copies go to a local buffer, so each pass over
    // them keeps its eight accumulators and the operands of one step in registers instead of
    // spilling a register file's worth of inputs.
    void group_through_buffer(Float* g, const __m256i* perm) const {
        alignas(32) Float buffer[N][M][2][L];
        load_inputs(g, perm, buffer);
        if constexpr (N == 1) {
            V acc[8];
            one_pass(buffer, acc);
            S::store(g + offsets[0], S::sub(acc[0], acc[1]));
            S::store(g + offsets[0] + L, S::add(acc[2], acc[3]));
        } else {
            // Passes of three outputs where the count allows, then pairs: twelve chains
            // leave the FMA units slack to hide their latency, eight leave none (measured
            // about 10% faster on whole-state sweeps of 16 blocks per group). Groups of two or
            // four blocks keep the pair passes, which the compiler feeds from registers.
            constexpr unsigned TRIPLES = (N / 3) & ~1u;
            constexpr unsigned PAIRS = (N - 3 * TRIPLES) / 2;
            if constexpr (TRIPLES == 0) {
#pragma GCC unroll 1
                for (unsigned p = 0; p < N / 2; ++p) {
                    V acc[8];
                    pair_pass(p, [&](unsigned i, unsigned k, V& r, V& im) {
                        r = S::load(buffer[i][k][0]);
                        im = S::load(buffer[i][k][1]);
                    }, acc);
                    store_pair(g, p, acc);
                }
            } else {
#pragma GCC unroll 1
                for (unsigned t = 0; t < TRIPLES; ++t) output_pass<3>(g, 3 * t, &buffer[0][0][0][0]);
#pragma GCC unroll 1
                for (unsigned p = 0; p < PAIRS; ++p) output_pass<2>(g, 3 * TRIPLES + 2 * p, &buffer[0][0][0][0]);
            }
        }
    }

    // Outputs j0 .. j0 + R - 1 of the group from its buffered inputs: 4R fused chains from
    // +0.0 over (i, k), k fastest, then stored.
    template <unsigned R>
    void output_pass(Float* g, unsigned j0, const Float* in) const {
        constexpr uint64_t row = uint64_t{N} * M * (2 * L);  // scalars per output member
        const Float* e = coefficients + j0 * row;
        V a[R], b[R], c[R], d[R];
#pragma GCC unroll 4
        for (unsigned r = 0; r < R; ++r) a[r] = b[r] = c[r] = d[r] = S::zero();
#pragma GCC unroll 64
        for (unsigned i = 0; i < N; ++i) {
#pragma GCC unroll 8
            for (unsigned k = 0; k < M; ++k) {
                const unsigned at = (i * M + k) * (2 * L);
                const V xrv = S::load(in + at);
                const V xiv = S::load(in + at + L);
#pragma GCC unroll 4
                for (unsigned r = 0; r < R; ++r) {
                    const V cr = S::load(e + r * row + at);
                    const V ci = S::load(e + r * row + at + L);
                    a[r] = S::fma(cr, xrv, a[r]);
                    b[r] = S::fma(ci, xiv, b[r]);
                    c[r] = S::fma(cr, xiv, c[r]);
                    d[r] = S::fma(ci, xrv, d[r]);
                }
            }
        }
#pragma GCC unroll 4
        for (unsigned r = 0; r < R; ++r) {
            Float* out = g + offsets[j0 + r];
            S::store(out, S::sub(a[r], b[r]));
            S::store(out + L, S::add(c[r], d[r]));
        }
    }

    void one_pass(const Float (&buffer)[N][M][2][L], V (&acc)[8]) const {
        V a = S::zero(), b = S::zero(), c = S::zero(), d = S::zero();
#pragma GCC unroll 8
        for (unsigned k = 0; k < M; ++k) {
            const Float* e = coefficients + k * (2 * L);
            const V cr = S::load(e);
            const V ci = S::load(e + L);
            const V xrv = S::load(buffer[0][k][0]);
            const V xiv = S::load(buffer[0][k][1]);
            a = S::fma(cr, xrv, a);
            b = S::fma(ci, xiv, b);
            c = S::fma(cr, xiv, c);
            d = S::fma(ci, xrv, d);
        }
        acc[0] = a;
        acc[1] = b;
        acc[2] = c;
        acc[3] = d;
    }

    // Outputs 2p and 2p + 1: eight fused chains from +0.0 over (i, k), k fastest.
    template <class Input>
    void pair_pass(unsigned p, const Input& input, V (&acc)[8]) const {
        constexpr uint64_t row = uint64_t{N} * M * (2 * L);  // scalars per output member
        const Float* e0 = coefficients + (2 * p) * row;
        const Float* e1 = e0 + row;
        V a0 = S::zero(), b0 = S::zero(), c0 = S::zero(), d0 = S::zero();
        V a1 = S::zero(), b1 = S::zero(), c1 = S::zero(), d1 = S::zero();
#pragma GCC unroll 64
        for (unsigned i = 0; i < N; ++i) {
#pragma GCC unroll 8
            for (unsigned k = 0; k < M; ++k) {
                const unsigned at = (i * M + k) * (2 * L);
                V xrv, xiv;
                input(i, k, xrv, xiv);
                a0 = S::fma(S::load(e0 + at), xrv, a0);
                b0 = S::fma(S::load(e0 + at + L), xiv, b0);
                c0 = S::fma(S::load(e0 + at), xiv, c0);
                d0 = S::fma(S::load(e0 + at + L), xrv, d0);
                a1 = S::fma(S::load(e1 + at), xrv, a1);
                b1 = S::fma(S::load(e1 + at + L), xiv, b1);
                c1 = S::fma(S::load(e1 + at), xiv, c1);
                d1 = S::fma(S::load(e1 + at + L), xrv, d1);
            }
        }
        acc[0] = a0; acc[1] = b0; acc[2] = c0; acc[3] = d0;
        acc[4] = a1; acc[5] = b1; acc[6] = c1; acc[7] = d1;
    }

    void store_pair(Float* g, unsigned p, const V (&acc)[8]) const {
        Float* out0 = g + offsets[2 * p];
        Float* out1 = g + offsets[2 * p + 1];
        S::store(out0, S::sub(acc[0], acc[1]));
        S::store(out0 + L, S::add(acc[2], acc[3]));
        S::store(out1, S::sub(acc[4], acc[5]));
        S::store(out1 + L, S::add(acc[6], acc[7]));
    }
};

template <class Float, unsigned N, unsigned M>
void dense_sweep(const DensePlan<Float>& plan, Float* region, bool parallel) {
    DenseSweep<Float, N, M> sweep;
    sweep.region = region;
    sweep.coefficients = plan.coefficients.data();
    sweep.free_mask = plan.layout.free_mask;
    sweep.control_bits = plan.layout.control_bits;
    for (unsigned i = 0; i < N; ++i) sweep.offsets[i] = plan.layout.offsets[i] * (2 * LANES<Float>);
    for (unsigned k = 0; k < M; ++k) sweep.permutations[k] = plan.lane_permutations[k];
    for_ranges(group_count(plan.layout), parallel, sweep);
}

template <class Float>
using DenseFn = void (*)(const DensePlan<Float>&, Float*, bool);

constexpr bool dense_shape(unsigned n, unsigned m) { return m <= 8 && n * m >= 2 && n * m <= 64; }

template <class Float, unsigned N>
DenseFn<Float> dense_for_m(uint64_t m) {
    switch (m) {
        case 1: if constexpr (dense_shape(N, 1)) return dense_sweep<Float, N, 1>; else break;
        case 2: if constexpr (dense_shape(N, 2)) return dense_sweep<Float, N, 2>; else break;
        case 4: if constexpr (dense_shape(N, 4)) return dense_sweep<Float, N, 4>; else break;
        case 8: if constexpr (dense_shape(N, 8)) return dense_sweep<Float, N, 8>; else break;
        default: break;
    }
    return nullptr;
}

template <class Float>
DenseFn<Float> dense_for(uint64_t n, uint64_t m) {
    switch (n) {
        case 1: return dense_for_m<Float, 1>(m);
        case 2: return dense_for_m<Float, 2>(m);
        case 4: return dense_for_m<Float, 4>(m);
        case 8: return dense_for_m<Float, 8>(m);
        case 16: return dense_for_m<Float, 16>(m);
        case 32: return dense_for_m<Float, 32>(m);
        case 64: return dense_for_m<Float, 64>(m);
        default: return nullptr;
    }
}

// Diagonal group kernel: per lane, re' = fma(-d, xi, c*xr) and im' = fma(d, xr, c*xi), the
// products with the coefficient's real part rounded on their own.
template <class Float, unsigned N>
struct DiagonalSweep {
    static constexpr unsigned L = LANES<Float>;
    using S = Simd<Float>;
    using V = typename S::V;

    Float* region = nullptr;
    const Float* coefficients = nullptr;
    uint64_t free_mask = 0;
    uint64_t control_bits = 0;
    uint64_t offsets[N] = {};

    void operator()(uint64_t start, uint64_t end) const {
        if (start >= end) return;
        V cr[N];
        V ci[N];
#pragma GCC unroll 64
        for (unsigned i = 0; i < N; ++i) {
            cr[i] = S::load(coefficients + i * (2 * L));
            ci[i] = S::load(coefficients + i * (2 * L) + L);
        }
        uint64_t offset[N];
        for (unsigned i = 0; i < N; ++i) offset[i] = offsets[i];
        Float* const first = region;
        const uint64_t free = free_mask;
        const uint64_t held = control_bits;
        uint64_t base = pdep(start, free) | held;
        for (uint64_t t = start; t < end; ++t) {
            Float* g = first + base * (2 * L);
#pragma GCC unroll 64
            for (unsigned i = 0; i < N; ++i) {
                Float* b = g + offset[i];
                const V xr = S::load(b);
                const V xi = S::load(b + L);
                const V re = S::fnma(ci[i], xi, S::mul(cr[i], xr));
                const V im = S::fma(ci[i], xr, S::mul(cr[i], xi));
                S::store(b, re);
                S::store(b + L, im);
            }
            base = next_base(base, free, held);
        }
    }
};

template <class Float, unsigned N>
void diagonal_sweep(const DiagonalPlan<Float>& plan, Float* region, bool parallel) {
    DiagonalSweep<Float, N> sweep;
    sweep.region = region;
    sweep.coefficients = plan.coefficients.data();
    sweep.free_mask = plan.layout.free_mask;
    sweep.control_bits = plan.layout.control_bits;
    for (unsigned i = 0; i < N; ++i) sweep.offsets[i] = plan.layout.offsets[i] * (2 * LANES<Float>);
    for_ranges(group_count(plan.layout), parallel, sweep);
}

// hi(x): bit t of a member index x belongs to plan qubit outer[t].first.
uint64_t member_bits(const Layout& layout, uint64_t x) {
    uint64_t bits = 0;
    for (std::size_t t = 0; t < layout.outer.size(); ++t)
        bits |= ((x >> t) & 1) << layout.outer[t].first;
    return bits;
}

// lo(y): bit b of lane number y belongs to the plan qubit on lane qubit b, if any.
uint64_t lane_bits(const Layout& layout, uint64_t y) {
    uint64_t bits = 0;
    for (const auto& [position, lane] : layout.lanes) bits |= ((y >> lane) & 1) << position;
    return bits;
}

// The matrix acting on the high index bits where the low `controls` bits equal `state`, the
// identity elsewhere: lane controls become plan qubits 0 .. controls-1.
matrix::Matrix fold_controls(const matrix::Matrix& m, unsigned controls, uint64_t state) {
    const uint64_t dim = m.dim << controls;
    matrix::Matrix out;
    out.dim = dim;
    out.entries.assign(dim * dim, matrix::Complex{});
    for (uint64_t r = 0; r < dim; ++r) out.entries[r * dim + r] = matrix::Complex{1.0, 0.0};
    for (uint64_t r = 0; r < m.dim; ++r)
        for (uint64_t c = 0; c < m.dim; ++c)
            out.entries[((r << controls) | state) * dim + ((c << controls) | state)] =
                m.entries[r * m.dim + c];
    return out;
}

// Exact test: every off-diagonal entry has re*re + im*im == 0.0 (products rounded, no fma);
// NaN counts as nonzero.
bool off_diagonal_is_zero(const matrix::Matrix& m) {
    for (uint64_t r = 0; r < m.dim; ++r) {
        for (uint64_t c = 0; c < m.dim; ++c) {
            if (r == c) continue;
            const matrix::Complex e = m.entries[r * m.dim + c];
            const double re2 = e.re * e.re;
            const double im2 = e.im * e.im;
            if (!(re2 + im2 == 0.0)) return false;
        }
    }
    return true;
}

}  // namespace

template <class Float>
Layout Layout::make(std::span<const uint64_t> targets, std::span<const Control> controls,
                    uint32_t region_bits) {
    constexpr unsigned lane_bits = LANE_BITS<Float>;
    Layout layout;
    bool outside = false;
    for (std::size_t p = 0; p < targets.size(); ++p) {
        const uint64_t q = targets[p];
        if (q >= lane_bits) {
            const uint64_t bit = q - lane_bits;
            if (bit >= region_bits || bit >= 64) outside = true;
            layout.outer.emplace_back(p, static_cast<uint32_t>(bit));
        } else {
            layout.lanes.emplace_back(p, static_cast<uint32_t>(q));
        }
    }
    std::stable_sort(layout.outer.begin(), layout.outer.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });

    uint64_t control_mask = 0;
    for (const auto& [q, value] : controls) {
        if (q < lane_bits) error::fail("low control qubits must be folded into the matrix");
        const uint64_t bit = q - lane_bits;
        if (bit >= region_bits || bit >= 64) {
            outside = true;
            continue;
        }
        control_mask |= uint64_t{1} << bit;
        if (value) layout.control_bits |= uint64_t{1} << bit;
    }
    if (outside) error::fail("gate qubit outside the region");

    uint64_t outer_mask = 0;
    for (const auto& entry : layout.outer) outer_mask |= uint64_t{1} << entry.second;
    // The plan qubit limit keeps this at 64 entries or fewer; a direct caller with more
    // distinct block bits gets a table it cannot apply, and apply refuses it.
    if (layout.outer.size() < 64) {
        const uint64_t members = uint64_t{1} << layout.outer.size();
        layout.offsets.resize(members);
        for (uint64_t j = 0; j < members; ++j) layout.offsets[j] = pdep(j, outer_mask);
    }
    const uint64_t region_mask = region_bits >= 64 ? 0 : ~uint64_t{0} << region_bits;
    layout.free_mask = ~(outer_mask | control_mask | region_mask);
    return layout;
}

template Layout Layout::make<double>(std::span<const uint64_t>, std::span<const Control>, uint32_t);
template Layout Layout::make<float>(std::span<const uint64_t>, std::span<const Control>, uint32_t);

template <class Float>
DensePlan<Float> DensePlan<Float>::make(const matrix::Matrix& matrix,
                                        std::span<const uint64_t> plan_qubits,
                                        std::span<const Control> block_controls,
                                        uint32_t region_bits) {
    constexpr unsigned L = LANES<Float>;
    const uint64_t matrix_qubits = static_cast<uint64_t>(std::countr_zero(matrix.dim));
    if (matrix_qubits != plan_qubits.size())
        error::equality_failed(std::to_string(matrix_qubits), std::to_string(plan_qubits.size()));

    DensePlan plan;
    plan.layout = Layout::make<Float>(plan_qubits, block_controls, region_bits);
    const Layout& layout = plan.layout;
    const uint64_t n = uint64_t{1} << layout.outer.size();
    const uint64_t m = uint64_t{1} << layout.lanes.size();
    plan.high_combinations = n;
    plan.low_combinations = m;

    uint64_t lane_mask = 0;
    for (const auto& entry : layout.lanes) lane_mask |= uint64_t{1} << entry.second;
    std::vector<uint64_t> lane_offsets(m);
    for (uint64_t k = 0; k < m; ++k) lane_offsets[k] = pdep(k, lane_mask);

    plan.lane_permutations.resize(m);
    for (uint64_t k = 0; k < m; ++k) {
        LanePermutation& p = plan.lane_permutations[k];
        if constexpr (L == 8) {
            for (uint32_t l = 0; l < 8; ++l) p.index[l] = l ^ static_cast<uint32_t>(lane_offsets[k]);
        } else {
            for (uint32_t l = 0; l < 4; ++l)
                for (uint32_t h = 0; h < 2; ++h)
                    p.index[2 * l + h] = 2 * (l ^ static_cast<uint32_t>(lane_offsets[k])) + h;
        }
    }

    const uint64_t dim = matrix.dim;
    std::vector<uint64_t> lo(L);
    for (uint64_t l = 0; l < L; ++l) lo[l] = lane_bits(layout, l);
    plan.coefficients.resize(n * n * m * 2 * L);
    Float* out = plan.coefficients.data();
    for (uint64_t j = 0; j < n; ++j) {
        const uint64_t hj = member_bits(layout, j);
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t hi = member_bits(layout, i);
            for (uint64_t k = 0; k < m; ++k) {
                for (uint64_t l = 0; l < L; ++l) {
                    const matrix::Complex e =
                        matrix.entries[(hj | lo[l]) * dim + (hi | lo[l ^ lane_offsets[k]])];
                    out[l] = static_cast<Float>(e.re);
                    out[L + l] = static_cast<Float>(e.im);
                }
                out += 2 * L;
            }
        }
    }
    return plan;
}

template <class Float>
void DensePlan<Float>::apply(Float* region, bool parallel) const {
    const DenseFn<Float> sweep = dense_for<Float>(high_combinations, low_combinations);
    if (sweep == nullptr)
        error::fail("unsupported dense gate shape: " + std::to_string(high_combinations) + " high x " +
                    std::to_string(low_combinations) + " low combinations");
    sweep(*this, region, parallel);
}

template <class Float>
DiagonalPlan<Float> DiagonalPlan<Float>::make(std::span<const matrix::Complex> diagonal,
                                              std::span<const uint64_t> targets,
                                              std::span<const Control> controls,
                                              uint32_t region_bits) {
    constexpr unsigned L = LANES<Float>;
    const uint64_t expected = targets.size() < 64 ? uint64_t{1} << targets.size() : 0;
    if (diagonal.size() != expected)
        error::equality_failed(std::to_string(diagonal.size()), std::to_string(expected));

    DiagonalPlan plan;
    plan.layout = Layout::make<Float>(targets, controls, region_bits);
    const Layout& layout = plan.layout;
    const uint64_t n = uint64_t{1} << layout.outer.size();
    plan.high_combinations = n;
    plan.coefficients.reserve(2 * L * n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t hi = member_bits(layout, i);
        for (uint64_t l = 0; l < L; ++l)
            plan.coefficients.push_back(static_cast<Float>(diagonal[hi | lane_bits(layout, l)].re));
        for (uint64_t l = 0; l < L; ++l)
            plan.coefficients.push_back(static_cast<Float>(diagonal[hi | lane_bits(layout, l)].im));
    }
    return plan;
}

template <class Float>
void DiagonalPlan<Float>::apply(Float* region, bool parallel) const {
    switch (high_combinations) {
        case 1: return diagonal_sweep<Float, 1>(*this, region, parallel);
        case 2: return diagonal_sweep<Float, 2>(*this, region, parallel);
        case 4: return diagonal_sweep<Float, 4>(*this, region, parallel);
        case 8: return diagonal_sweep<Float, 8>(*this, region, parallel);
        case 16: return diagonal_sweep<Float, 16>(*this, region, parallel);
        case 32: return diagonal_sweep<Float, 32>(*this, region, parallel);
        case 64: return diagonal_sweep<Float, 64>(*this, region, parallel);
        default:
            error::fail("unsupported diagonal gate with " + std::to_string(high_combinations) +
                        " high combinations");
    }
}

template <class Float>
Plan<Float> Plan<Float>::make(const matrix::Matrix& matrix, std::span<const uint64_t> targets,
                              std::span<const Control> controls, uint32_t region_bits) {
    constexpr unsigned lane_bits = LANE_BITS<Float>;
    std::vector<uint64_t> plan_qubits;
    std::vector<Control> block_controls;
    unsigned lane_controls = 0;
    uint64_t state = 0;
    for (const Control& c : controls) {
        if (c.first < lane_bits) {
            plan_qubits.push_back(c.first);
            if (c.second) state |= uint64_t{1} << lane_controls;
            ++lane_controls;
        } else {
            block_controls.push_back(c);
        }
    }
    // Counted before folding, which would otherwise build a matrix 2^lane_controls times wider
    // just to refuse it.
    if (plan_qubits.size() + targets.size() > MAX_PLAN_QUBITS)
        error::fail("gates on more than " + std::to_string(MAX_PLAN_QUBITS) +
                    " qubits (including controls on qubits below " + std::to_string(lane_bits) +
                    ") are not supported");
    plan_qubits.insert(plan_qubits.end(), targets.begin(), targets.end());

    matrix::Matrix folded;
    const matrix::Matrix* plan_matrix = &matrix;
    if (lane_controls > 0) {
        folded = fold_controls(matrix, lane_controls, state);
        plan_matrix = &folded;
    }

    if (off_diagonal_is_zero(*plan_matrix)) {
        std::vector<matrix::Complex> diagonal(plan_matrix->dim);
        for (uint64_t r = 0; r < plan_matrix->dim; ++r)
            diagonal[r] = plan_matrix->entries[r * plan_matrix->dim + r];
        return Plan{DiagonalPlan<Float>::make(diagonal, plan_qubits, block_controls, region_bits)};
    }
    return Plan{DensePlan<Float>::make(*plan_matrix, plan_qubits, block_controls, region_bits)};
}

template <class Float>
Plan<Float> Plan<Float>::make_counted(const matrix::Matrix& matrix, std::span<const uint64_t> targets,
                                      std::span<const Control> controls, uint32_t region_bits,
                                      ledger::Reserved& count) {
    const uint64_t before = count.bytes();
    count.grow_to(before + array_bytes_at_most(targets.size() + controls.size()));
    Plan plan = make(matrix, targets, controls, region_bits);
    count.shrink_to(before + plan.array_bytes());
    return plan;
}

template <class Float>
void Plan<Float>::apply(Float* region, bool parallel) const {
    std::visit([&](const auto& plan) { plan.apply(region, parallel); }, variant);
}

namespace {

template <class T>
uint64_t array_block(const std::vector<T>& v) {
    if (v.capacity() == 0) return 0;
    // Over-aligned elements come from an aligned allocation, which may take up to one
    // alignment more.
    const uint64_t slack = alignof(T) > 16 ? alignof(T) : 0;
    return ledger::block_bytes(v.capacity() * sizeof(T) + slack);
}

uint64_t layout_bytes(const Layout& layout) {
    return array_block(layout.outer) + array_block(layout.lanes) + array_block(layout.offsets);
}

}  // namespace

template <class Float>
uint64_t Plan<Float>::array_bytes() const {
    if (const auto* dense = std::get_if<DensePlan<Float>>(&variant))
        return layout_bytes(dense->layout) + array_block(dense->lane_permutations) +
               array_block(dense->coefficients);
    const auto& diagonal = std::get<DiagonalPlan<Float>>(variant);
    return layout_bytes(diagonal.layout) + array_block(diagonal.coefficients);
}

template <class Float>
uint64_t Plan<Float>::array_bytes_at_most(uint64_t qubits) {
    // More plan qubits than MAX_PLAN_QUBITS are refused before any array is made. The layout's
    // lists grow by doubling; each table has at most 2^p entries of its kind, the dense
    // coefficients (2^outer)^2 * 2^lanes <= 4^p entries of 2*LANES scalars.
    const uint64_t p = std::min<uint64_t>(qubits, MAX_PLAN_QUBITS);
    const uint64_t listed = p == 0 ? 0 : std::bit_ceil(p);
    const uint64_t pair_list = ledger::block_bytes(listed * sizeof(std::pair<uint64_t, uint32_t>));
    const uint64_t lane_tables = uint64_t{1} << std::min<uint64_t>(p, LANE_BITS<Float>);
    return 2 * pair_list + ledger::block_bytes((uint64_t{1} << p) * sizeof(uint64_t)) +
           ledger::block_bytes(lane_tables * sizeof(LanePermutation) + alignof(LanePermutation)) +
           ledger::block_bytes((uint64_t{1} << (2 * p)) * 2 * LANES<Float> * sizeof(Float));
}

template struct DensePlan<double>;
template struct DensePlan<float>;
template struct DiagonalPlan<double>;
template struct DiagonalPlan<float>;
template struct Plan<double>;
template struct Plan<float>;

}  // namespace kernels
