#include "threads.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include "error.hpp"

namespace threads {

void run_with(const std::optional<Placement>& placement, const std::function<void()>& work) {
    if (!placement) {
        work();
        return;
    }
    std::size_t cap = std::max<std::size_t>(256, 4 * static_cast<std::size_t>(oneapi::tbb::info::default_concurrency()));
    std::size_t workers = placement->kind == Placement::Kind::Count
                              ? static_cast<std::size_t>(std::clamp<uint64_t>(placement->count, 1, cap))
                              : static_cast<std::size_t>(oneapi::tbb::info::default_concurrency());
    std::unique_ptr<oneapi::tbb::global_control> limit;
    oneapi::tbb::task_arena arena;
    try {
        limit = std::make_unique<oneapi::tbb::global_control>(
            oneapi::tbb::global_control::max_allowed_parallelism, workers);
        arena.initialize(static_cast<int>(workers), 1);
    } catch (const std::exception& e) {
        error::fail(std::string("failed to build the thread pool: ") + e.what());
    }
    arena.execute(work);
}

}  // namespace threads
