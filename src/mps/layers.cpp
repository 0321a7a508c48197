// Exact parallel layers: runs of operations that cannot reach the bond cap, applied without
// moving the orthogonality centre. With the state right-canonical and every bond's Schmidt
// values stored, an operation needs only the weights left of it to see its block as the state
// does, so the operations of a layer (disjoint sites) are independent and run in parallel.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "error.hpp"
#include "ledger.hpp"
#include "mps/state.hpp"

namespace mps::state {

namespace {

struct KeptSplit {
    uint64_t keep = 1;
    double total = 0.0;
    double kept = 0.0;
};

KeptSplit kept_split(std::span<const double> s, const Truncation& truncation) {
    KeptSplit k;
    for (double x : s) k.total += x * x;
    k.keep = keep_count(s, truncation.max_bond, truncation.threshold);
    for (uint64_t i = 0; i < k.keep; ++i) k.kept += s[i] * s[i];
    return k;
}

// One operation of a layer with the part of the chain it owns.
struct LayerJob {
    const SiteOp* op = nullptr;
    std::span<Site> sites;                     // `width` sites from the operation's first
    std::span<Vector<double>> weights;         // the width - 1 bonds inside the block
    Vector<double> left_weights;               // weights of the bond left of the block, or {1}
};

struct JobResult {
    uint64_t largest = 0;
    double fidelity = 1.0;
};

// The first `keep` rows of a row-major matrix with `cols` columns, in a vector of that size
// (a site must not hold on to the memory of dropped rows).
Vector<Complex> first_rows(Vector<Complex> a, uint64_t keep, uint64_t cols) {
    if (keep * cols == a.size()) return a;
    return Vector<Complex>(a.begin(), a.begin() + keep * cols);
}

// The job's new sites and weights are made aside and put in place only at the end, so that a job
// whose memory was refused changes nothing and can start again.
JobResult run_job(const Truncation& truncation, LayerJob& job) {
    if (const SiteOp::Single* one = job.op->single()) {
        apply_one(job.sites[0], one->matrix);
        return {};
    }
    const SiteOp::Block& block = std::get<SiteOp::Block>(job.op->kind);
    const uint64_t w = block.width;
    BlockTensor theta = contract(job.sites, w);
    const uint64_t left = theta.left, right = theta.right;
    const uint64_t dim = uint64_t{1} << w;
    apply_physical(theta.data, *block.matrix, dim, left, right);

    // The block as the state sees it: each left index weighted by its Schmidt value.
    Vector<Complex> weighted = theta.data;
    const uint64_t run = dim * right;
    for (uint64_t i = 0; i < left; ++i) {
        if (i >= job.left_weights.size()) error::fail("index out of bounds: left weight " + std::to_string(i));
        const double lw = job.left_weights[i];
        for (uint64_t x = 0; x < run; ++x) weighted[i * run + x] = scale(weighted[i * run + x], lw);
    }

    JobResult result;
    Vector<Site> fresh(w);
    Vector<Vector<double>> fresh_weights(w - 1);
    uint64_t r = right;
    for (uint64_t b = w - 1; b-- > 0;) {
        const uint64_t cols = 2 * r;
        if (weighted.size() % cols != 0) error::assertion_failed("len % (2 * r) == 0");
        const uint64_t rows = weighted.size() / cols;
        SvdFactors f = svd(weighted, rows, cols);
        const KeptSplit k = kept_split(f.s, truncation);
        result.largest = std::max(result.largest, k.keep);
        const double norm = std::sqrt(k.kept);
        Vector<double> values(k.keep);
        for (uint64_t j = 0; j < k.keep; ++j) values[j] = f.s[j] / norm;
        fresh_weights[b] = std::move(values);
        if (k.kept < k.total) result.fidelity = result.fidelity * k.kept / k.total;
        fresh[b + 1] = Site{first_rows(std::move(f.vt), k.keep, cols), k.keep, r};
        Vector<Complex> next(rows * k.keep);
        for (uint64_t x = 0; x < rows; ++x)
            for (uint64_t j = 0; j < k.keep; ++j) next[x * k.keep + j] = scale(f.u[x * f.k + j], f.s[j]);
        weighted = std::move(next);
        r = k.keep;
    }

    // The left site from the unweighted block and the new right sites, never by dividing by
    // small singular values: B = theta * K^H, with K the new sites 1 .. w-1 contracted.
    BlockTensor k = contract(std::span<const Site>(fresh).subspan(1), w - 1);
    const uint64_t f = k.left, g = k.data.size() / f;
    Vector<Complex> k_adjoint(g * f);
    for (uint64_t x = 0; x < f; ++x)
        for (uint64_t y = 0; y < g; ++y) k_adjoint[y * f + x] = matrix::conj(k.data[x * g + y]);
    Vector<Complex> b = matmul(theta.data, 2 * left, g, k_adjoint, f);

    // A truncation inside the block removed weight: give the weighted state unit norm again.
    double norm = 0.0;
    const uint64_t present = std::min<uint64_t>(left, job.left_weights.size());
    for (uint64_t i = 0; i < present; ++i) {
        double part = 0.0;
        for (uint64_t x = 0; x < 2 * f; ++x) part += matrix::norm_sqr(b[i * 2 * f + x]);
        norm += job.left_weights[i] * job.left_weights[i] * part;
    }
    if (norm > 0.0) {
        const double inv = 1.0 / std::sqrt(norm);
        for (Complex& z : b) z = scale(z, inv);
    }
    fresh[0] = Site{std::move(b), left, f};
    for (uint64_t s = 0; s < w; ++s) job.sites[s] = std::move(fresh[s]);
    for (uint64_t s = 0; s + 1 < w; ++s) job.weights[s] = std::move(fresh_weights[s]);
    return result;
}

}  // namespace

void canonicalize(Mps& state) {
    const uint64_t n = state.num_qubits;
    for (uint64_t c = n - 1; c >= 1; --c) {
        Site& here = state.sites[c];
        Site& prev = state.sites[c - 1];
        const uint64_t cols = 2 * here.right;
        SvdFactors f = svd(here.data, here.left, cols);
        const KeptSplit k = kept_split(f.s, state.truncation);
        if (k.total > k.kept) state.fidelity = state.fidelity * k.kept / k.total;
        state.largest_bond = std::max(state.largest_bond, k.keep);
        const double norm = std::sqrt(k.kept);
        Vector<double> values(k.keep);
        for (uint64_t j = 0; j < k.keep; ++j) values[j] = f.s[j] / norm;
        state.weights[c - 1] = values;
        here.data = first_rows(std::move(f.vt), k.keep, cols);
        const uint64_t old_left = here.left;
        here.left = k.keep;
        Vector<Complex> factor(old_left * k.keep);
        for (uint64_t i = 0; i < old_left; ++i)
            for (uint64_t j = 0; j < k.keep; ++j) factor[i * k.keep + j] = scale(f.u[i * f.k + j], values[j]);
        prev.data = matmul(prev.data, 2 * prev.left, old_left, factor, k.keep);
        prev.right = k.keep;
        state.center = c - 1;
    }
}

void run_layer(Mps& state, std::span<const SiteOp> layer) {
    Vector<const SiteOp*> ops;
    for (const SiteOp& op : layer) ops.push_back(&op);
    std::stable_sort(ops.begin(), ops.end(), [](const SiteOp* a, const SiteOp* b) {
        return a->first_site() < b->first_site();
    });
    Vector<LayerJob> jobs;
    jobs.reserve(ops.size());
    uint64_t blocks = 0;
    uint64_t free_from = 0;  // the first site no earlier job owns
    for (const SiteOp* op : ops) {
        const uint64_t first = op->first_site();
        const uint64_t width = op->last_site() - first + 1;
        if (first < free_from || first + width > state.num_qubits || width == 0) {
            error::fail("index out of bounds: layer operation at site " + std::to_string(first));
        }
        free_from = first + width;
        LayerJob job;
        job.op = op;
        job.left_weights = first == 0 ? Vector<double>{1.0} : state.weights[first - 1];
        job.sites = std::span<Site>(state.sites).subspan(first, width);
        job.weights = std::span<Vector<double>>(state.weights).subspan(first, width - 1);
        if (op->block()) ++blocks;
        jobs.push_back(std::move(job));
    }
    const Truncation truncation = state.truncation;
    std::vector<JobResult> results;
    if (blocks < 2) {
        for (LayerJob& job : jobs) results.push_back(run_job(truncation, job));
    } else {
        // The blocks' work arrays count together: jobs take turns when they do not fit at once.
        results = ledger::map_collect<JobResult>(jobs.size(), [&](std::size_t i) {
            return run_job(truncation, jobs[i]);
        });
    }
    for (const JobResult& r : results) {
        state.fidelity = state.fidelity * r.fidelity;
        state.largest_bond = std::max(state.largest_bond, r.largest);
    }
}

void run_exact(Mps& state, std::span<const SiteOp> ops) {
    Vector<uint64_t> depth(state.num_qubits, 0);
    Vector<Vector<SiteOp>> layers;
    for (const SiteOp& op : ops) {
        const uint64_t first = op.first_site(), last = op.last_site();
        if (last >= state.num_qubits || last < first) {
            error::fail("index out of bounds: operation at site " + std::to_string(first));
        }
        uint64_t level = 0;
        for (uint64_t s = first; s <= last; ++s) level = std::max(level, depth[s]);
        for (uint64_t s = first; s <= last; ++s) depth[s] = level + 1;
        if (layers.size() < level + 1) layers.resize(level + 1);
        layers[level].push_back(op);
    }
    if (!state.canonical) {
        move_center(state, state.num_qubits - 1);
        canonicalize(state);
        state.canonical = true;
    }
    move_center(state, 0);
    for (const Vector<SiteOp>& layer : layers) run_layer(state, layer);
}

}  // namespace mps::state
