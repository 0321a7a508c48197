#include "mps/state.hpp"

#include "error.hpp"

namespace mps::state {

uint64_t SiteOp::first_site() const {
    if (const Single* s = single()) return s->site;
    return std::get<Block>(kind).first;
}

uint64_t SiteOp::last_site() const {
    if (const Single* s = single()) return s->site;
    const Block& b = std::get<Block>(kind);
    return b.first + b.width - 1;
}

const BlockMatrix& SWAP() {
    static const BlockMatrix swap = [] {
        std::vector<Complex> m(16);
        m[0] = m[6] = m[9] = m[15] = Complex{1.0, 0.0};
        return std::make_shared<const std::vector<Complex>>(std::move(m));
    }();
    return swap;
}

Mps Mps::create(const std::vector<uint64_t>& order, Truncation truncation) {
    const uint64_t n = order.size();
    if (n == 0) error::fail("an MPS needs at least one qubit");
    if (truncation.max_bond < 1) error::assertion_failed("truncation.max_bond >= 1");
    Mps state;
    state.sites.assign(n, Site{{Complex{1.0, 0.0}, Complex{0.0, 0.0}}, 1, 1});
    state.qubit_at.resize(n);
    state.site_of.resize(n);
    for (uint64_t j = 0; j < n; ++j) state.qubit_at[j] = state.site_of[j] = j;
    state.weights.assign(n - 1, std::vector<double>{1.0});
    state.gram_cooldown.assign(n - 1, 0);
    state.num_qubits = n;
    state.truncation = truncation;
    std::vector<bool> placed(n, false);
    for (uint64_t j = 0; j < n; ++j) {
        const uint64_t q = order[j];
        if (q >= n || placed[q]) error::fail("order must be a permutation of the qubits");
        placed[q] = true;
        state.qubit_at[j] = q;
        state.site_of[q] = j;
    }
    return state;
}

[[noreturn]] static void not_built(const char* what) {
    error::fail(std::string("not built yet: ") + what);
}

std::optional<SvdFactors> svd_with(std::span<const Complex>, uint64_t, uint64_t, int) { not_built("svd_with"); }
SvdFactors svd(std::span<const Complex>, uint64_t, uint64_t) { not_built("svd"); }
std::optional<SvdFactors> gram_svd(std::span<const Complex>, uint64_t, uint64_t, uint64_t) { not_built("gram_svd"); }
std::pair<SvdFactors, bool> truncating_svd(std::span<const Complex>, uint64_t, uint64_t, uint64_t, bool) { not_built("truncating_svd"); }
uint64_t keep_count(std::span<const double>, uint64_t, double) { not_built("keep_count"); }
CutFactors cut(Mps&, uint64_t, std::span<const Complex>, uint64_t, uint64_t) { not_built("cut"); }
std::vector<Complex> product(MatrixView, MatrixView) { not_built("product"); }
std::vector<Complex> matmul(std::span<const Complex>, uint64_t, uint64_t, std::span<const Complex>, uint64_t) { not_built("matmul"); }
BlockTensor contract(std::span<const Site>, uint64_t) { not_built("contract"); }
void apply_physical(std::span<Complex>, std::span<const Complex>, uint64_t, uint64_t, uint64_t) { not_built("apply_physical"); }
void apply_one(Site&, const std::array<Complex, 4>&) { not_built("apply_one"); }
void run_step(Mps&, const SiteOp&, const SiteOp*) { not_built("run_step"); }
void move_center(Mps&, uint64_t) { not_built("move_center"); }
void run_exact(Mps&, std::span<const SiteOp>) { not_built("run_exact"); }
void canonicalize(Mps&) { not_built("canonicalize"); }
void run_layer(Mps&, std::span<const SiteOp>) { not_built("run_layer"); }

}  // namespace mps::state
