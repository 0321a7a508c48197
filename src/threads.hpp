// Per-call worker pools placed on chosen processors. Without a placement a simulation runs on
// the calling thread and hands its parallel loops to the process-wide default pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace threads {

// How the workers of a per-call pool are placed.
struct Placement {
    enum class Kind : uint8_t { Count, PCores, PThreads, Cores, All };
    Kind kind = Kind::Count;
    uint64_t count = 1;  // workers, for Kind::Count only (at least 1)
};

// Runs `work` to completion: on the calling thread (default pool) when `placement` is absent,
// otherwise inside a pool built for this call from the placement, which is released afterwards
// without waiting for its workers to exit. Exceptions thrown by `work`, on any worker, reach the
// caller. A pool that cannot be built is the internal error "failed to build the thread pool...".
void run_with(const std::optional<Placement>& placement, const std::function<void()>& work);

}  // namespace threads
