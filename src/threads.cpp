#include "threads.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "parallel.hpp"
#include "system.hpp"

namespace threads {

namespace {

// Processor numbers beyond this are not a real machine's: such cpu-list items are skipped, and a
// list stops growing at this many entries, so a damaged file cannot exhaust memory.
constexpr uint64_t max_processor_number = (uint64_t{1} << 20) - 1;
constexpr std::size_t max_list_length = std::size_t{1} << 20;

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        uint32_t code;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            extra = 1;
            code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            extra = 2;
            code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            extra = 3;
            code = byte & 0x07;
        } else {
            return false;
        }
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> read_text(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!is_utf8(text)) return std::nullopt;
    return text;
}

std::optional<uint64_t> read_number(const std::string& path) {
    std::optional<std::string> text = read_text(path);
    if (!text) return std::nullopt;
    return parse_unsigned(trim(*text));
}

std::size_t online_processor_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

// ---- affinity masks of single threads (Linux) ----

using Mask = std::vector<unsigned char>;  // a cpu_set_t of any size, as raw bytes

pid_t own_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The affinity of thread `tid` (0: the calling thread); empty when the system will not say.
Mask affinity_of(pid_t tid) {
    for (std::size_t bytes = 128; bytes <= (std::size_t{1} << 20); bytes *= 2) {
        Mask mask(bytes);
        if (sched_getaffinity(tid, bytes, reinterpret_cast<cpu_set_t*>(mask.data())) == 0) {
            return mask;
        }
        if (errno != EINVAL) break;
    }
    return {};
}

void set_affinity(pid_t tid, const Mask& mask) {
    if (mask.empty()) return;
    Mask copy = mask;
    (void)sched_setaffinity(tid, copy.size(), reinterpret_cast<cpu_set_t*>(copy.data()));
}

// ---- starting threads ----

// oneTBB starts its worker threads lazily, from whichever thread first needs one (often another
// worker), and ends the process when one cannot be started. So before a limit goes up, as many
// threads as the new limit allows are started here, all alive at once with oneTBB's stack size;
// when that fails, the limit goes up only as far as the threads that did start, and the pools
// run on fewer workers instead. A count that started once is not tried again: oneTBB's threads,
// once started, stay.
//
// Each probe thread also allocates, as a worker does on its first task: the C library gives a
// new thread its own allocation arena, a large reservation of address space. Made here, the
// arenas are counted against the room the probe measures, and when the probe threads exit their
// stacks and arenas are kept by the C library for the next threads, oneTBB's among them. The
// gate opens only once every thread has allocated: a thread that allocated late, after another
// had exited, would take over that one's arena, and how many arenas exist (what the budget and
// the methods see left of the address space) would depend on timing.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;  // a thread allocated, or the gate opened
    std::size_t allocated = 0;        // threads that hold their block
    bool open = false;
};

void* wait_at_gate(void* arg) {
    void* volatile block = std::malloc(64);  // volatile: the pair must not be optimised away
    auto* gate = static_cast<Gate*>(arg);
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ++gate->allocated;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
    }
    std::free(block);
    return nullptr;
}

// Starts up to `count` threads at once and lets them all finish. Returns how many started and
// the error code of the first refusal (0 when all started).
std::pair<std::size_t, int> try_start_threads(std::size_t count) {
    pthread_attr_t attr;
    if (int code = pthread_attr_init(&attr)) return {0, code};
    std::size_t stack = oneapi::tbb::global_control::active_value(
        oneapi::tbb::global_control::thread_stack_size);
    if (stack > 0) (void)pthread_attr_setstacksize(&attr, stack);
    Gate gate;
    std::vector<pthread_t> started;
    int failure = 0;
    try {
        started.reserve(count);
    } catch (const std::bad_alloc&) {
        failure = ENOMEM;
    }
    for (std::size_t i = 0; i < count && failure == 0; ++i) {
        pthread_t thread;
        failure = pthread_create(&thread, &attr, wait_at_gate, &gate);
        if (failure == 0) started.push_back(thread);
    }
    pthread_attr_destroy(&attr);
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.allocated == started.size(); });
        gate.open = true;
    }
    gate.changed.notify_all();
    for (pthread_t thread : started) pthread_join(thread, nullptr);
    return {started.size(), failure};
}

// The address space the C library reserves for the allocation arena of a thread that allocates
// (on a 64-bit system); the probe's threads and the workers after them each have one.
constexpr std::size_t ARENA_BYTES = std::size_t{64} << 20;

// Under an address-space limit, the threads whose stacks and arenas fill at most half the room
// left (the rest is for the data of the runs), and leave the call's run the `kept_for_run` bytes
// it is known to need; without a limit, no bound.
std::size_t threads_that_leave(uint64_t kept_for_run) {
    const std::optional<double> left = system_info::address_space_left();
    if (!left) return SIZE_MAX;
    std::size_t stack = oneapi::tbb::global_control::active_value(
        oneapi::tbb::global_control::thread_stack_size);
    const std::size_t per_thread = std::max<std::size_t>(stack, 1 << 16) + (1 << 16) + ARENA_BYTES;
    const auto room = static_cast<uint64_t>(*left);
    const uint64_t for_threads = std::min<uint64_t>(room / 2, room > kept_for_run ? room - kept_for_run : 0);
    return static_cast<std::size_t>(for_threads / per_thread);
}

// ---- the process-wide worker limit ----

// oneTBB lets all arenas together use max_allowed_parallelism - 1 worker threads, by default one
// per processor. A per-call pool of n workers needs n - 1 of them on top of what the default pool
// may be using, so while pools are alive one global_control raises the limit by the sum of their
// needs. Several instances would not add up (oneTBB keeps the smallest), so one is kept here and
// replaced under a lock; the new one is made before the old one goes, so the limit never dips.
//
// The default pool is checked the same way once, before its first use: when the threads it would
// start do not fit (a tight address-space limit), its limit is lowered for good to what did
// start, so that it runs on fewer threads rather than ending the process.
//
// Under an address-space limit each thread's stack and allocation arena come out of the room the
// runs read their memory budget from, so the threads the pools keep are held to those that fill
// at most half of it (`thread_room`, read again when a pool wants threads beyond those started,
// which count as fitting: their room is taken already). A per-call pool gets the workers that fit
// there, fewer than it asks for when they do not, since a run's counts do not depend on its
// workers; the limit may then stay below the pools' needs, and the pools share the threads there
// are. A refused start is the same: the pools keep for good to the threads that did start.
//
// The budget also keeps count of the starts in flight (see `Start`), which a fork waits for.
struct WorkerBudget {
    std::mutex mutex;
    std::condition_variable changed;  // a start ended, or a fork is over
    std::size_t starts = 0;           // starts in flight
    bool forking = false;             // a fork waits for the starts in flight; none may begin
    bool exiting = false;             // set for good at exit: no start begins again
    std::size_t extra = 0;  // sum over live pools of (workers - 1)
    std::size_t base = 0;   // the limit in force before the first live pool
    std::size_t limit = 0;  // the limit `control` sets
    std::size_t started = 0;  // the most threads try_start_threads has run at once
    std::size_t thread_room = SIZE_MAX;  // the most threads the pools may keep
    bool refused = false;                // a start of threads was refused
    bool default_checked = false;
    std::size_t default_cap = 0;  // the default pool's lowered limit, or 0 when not lowered
    std::unique_ptr<oneapi::tbb::global_control> control;
    std::atomic<oneapi::tbb::task_arena*> worker_keeper{nullptr};  // see keep_workers

    void install(std::size_t wanted) {
        if (control && wanted == limit) return;
        auto next = std::make_unique<oneapi::tbb::global_control>(
            oneapi::tbb::global_control::max_allowed_parallelism, wanted);
        control = std::move(next);
        limit = wanted;
    }

    // The threads the pools may keep now (see above) beside what the call's run needs; no bound
    // without an address-space limit.
    std::size_t threads_that_fit(uint64_t kept_for_run) const {
        return refused ? started : std::max(started, threads_that_leave(kept_for_run));
    }

    void update() {
        if (extra == 0) {
            if (default_cap != 0) {
                install(default_cap);
            } else {
                control.reset();
                limit = 0;
            }
            return;
        }
        std::size_t wanted = std::min(base + extra, max_workers());
        if (wanted - 1 > thread_room) wanted = thread_room + 1;
        if (control && wanted == limit) return;
        if (wanted - 1 > started) {
            const auto [count, failure] = try_start_threads(wanted - 1);
            started = std::max(started, count);
            if (failure != 0) {
                refused = true;
                thread_room = started;
                wanted = std::min(wanted, started + 1);
            }
        }
        install(wanted);
    }

    // Raises the limit for a pool that asks for `workers` (1 to max_workers()) and returns the
    // workers it gets: those whose threads fit beside `kept_for_run`, the caller at least.
    std::size_t add(std::size_t workers, uint64_t kept_for_run) {
        std::lock_guard<std::mutex> lock(mutex);
        if (extra == 0) {
            // Without live pools no raised limit is due; a child of a fork may still have the
            // one its parent's pools had, so it goes before the base is read.
            update();
            base = oneapi::tbb::global_control::active_value(
                oneapi::tbb::global_control::max_allowed_parallelism);
        }
        // The room is read only when threads beyond those already started are wanted (a pool
        // of the caller alone wants none).
        const std::size_t needed = std::min(base + extra + workers - 1, max_workers()) - 1;
        if (workers > 1) thread_room = needed > started ? threads_that_fit(kept_for_run) : started;
        std::size_t granted = std::min(workers - 1, thread_room) + 1;
        extra += granted - 1;
        try {
            update();
        } catch (...) {
            extra -= granted - 1;
            throw;
        }
        // A refused start kept the limit below what was granted. The limit stays where it is,
        // which the threads that started serve.
        if (extra != 0 && limit < granted) {
            extra -= granted - limit;
            granted = limit;
        }
        return granted;
    }

    void remove(std::size_t workers) noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        extra -= workers - 1;
        try {
            update();
        } catch (...) {
            // Keeping the higher limit is harmless; it drops with the next change.
        }
    }

    // Makes sure the default pool's threads can start, lowering its limit when they cannot.
    void check_default_pool(uint64_t kept_for_run) noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        if (default_checked) return;
        default_checked = true;
        const std::size_t natural =
            extra == 0 ? oneapi::tbb::global_control::active_value(
                             oneapi::tbb::global_control::max_allowed_parallelism)
                       : base;
        if (natural <= 1 || natural - 1 <= started) return;
        std::size_t fit = 0;
        try {
            // oneTBB sets up its records for this thread on first use; done first, they are not
            // left without room by the probe. (One item: no worker is asked for.)
            oneapi::tbb::parallel_for(0, 1, [](int) {});
            const std::size_t wanted = std::min(natural - 1, threads_that_fit(kept_for_run));
            const auto [count, failure] = try_start_threads(wanted);
            started = std::max(started, count);
            if (failure != 0) {
                refused = true;
                thread_room = started;
            }
            if (failure == 0 && count == natural - 1) return;
            fit = count;
        } catch (...) {
            // No room even for that: the default pool runs on the calling thread alone.
        }
        default_cap = fit + 1;
        if (extra != 0) base = default_cap;
        try {
            update();
        } catch (...) {
            // A per-call pool keeps its higher limit until it is released; only then does the
            // lower one take effect, and it never needs a thread that has not started.
        }
    }
};

WorkerBudget& worker_budget();

// A fork copies the budget but only the thread that forks. The fork waits for a change in
// progress and for the starts in flight, so the child's copy of the budget is whole; the child
// makes its lock anew (its owner is not the child's thread) and forgets the parent's pools,
// whose threads it does not have.
//
// oneTBB's copy is another matter: its own workers take its internal locks outside any start
// of ours, so no wait here can make it whole. A child of a process that has entered oneTBB
// therefore never enters it (parallel::Runtime): its pools and parallel loops run on its
// calling thread alone, and its exit does not run oneTBB's teardown (`before_exit`). A child of
// a process that never entered it has a copy of oneTBB untouched, which it starts as any
// process does.
void budget_before_fork() {
    WorkerBudget& budget = worker_budget();
    std::unique_lock<std::mutex> lock(budget.mutex);
    budget.forking = true;
    budget.changed.wait(lock, [&] { return budget.starts == 0; });
    lock.release();  // held through the fork
}

void budget_after_fork_in_parent() {
    WorkerBudget& budget = worker_budget();
    budget.forking = false;
    budget.mutex.unlock();
    budget.changed.notify_all();
}

void budget_after_fork_in_child() {
    WorkerBudget& budget = worker_budget();
    // Remade over the old ones, which are not destroyed: the condition may list waiters of the
    // parent, which a destructor would wait for.
    new (&budget.mutex) std::mutex;
    new (&budget.changed) std::condition_variable;
    budget.forking = false;
    budget.starts = 0;
    budget.extra = 0;
    parallel::after_fork_in_child();
}

// Never destroyed: at exit, dropping a lowered limit would have oneTBB start the workers that
// did not fit, from a destructor.
WorkerBudget& worker_budget() {
    return system_info::process_wide<WorkerBudget>(budget_before_fork, budget_after_fork_in_parent,
                                                   budget_after_fork_in_child);
}

// Each step of ours that changes oneTBB's process-wide state (its one-time set-up, which loads
// libraries, the scheduler, its list of arenas: building, entering, leaving or releasing a
// per-call pool, a thread's first parallel call, the default pool's check) is a start; a fork
// waits for the starts in flight and holds back new ones, and so does exit (see `before_exit`).
// A child never enters the oneTBB it copied (see `budget_before_fork`), since oneTBB's workers
// change that state outside any start, but the wait still keeps the child from copying the
// set-up's library loads halfway. Starts nest on one thread and count once: an inner one must
// not wait for a fork the outer one holds up. Steps taken under the budget's lock need no
// count: a fork takes that lock too.
thread_local std::size_t starts_on_this_thread = 0;

class Start {
public:
    Start() {
        if (starts_on_this_thread++ > 0) return;
        WorkerBudget& budget = worker_budget();
        std::unique_lock<std::mutex> lock(budget.mutex);
        // Once exit has begun this waits for the process to end (see `before_exit`).
        budget.changed.wait(lock, [&] { return !budget.forking && !budget.exiting; });
        ++budget.starts;
        (void)parallel::caller_only();  // a fork from now on makes a child that keeps out of oneTBB
    }
    ~Start() {
        if (--starts_on_this_thread > 0) return;
        WorkerBudget& budget = worker_budget();
        {
            std::lock_guard<std::mutex> lock(budget.mutex);
            --budget.starts;
        }
        budget.changed.notify_all();
    }
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;
};

// At exit the C library runs oneTBB's static destructors, which leave its process-wide objects
// (the store behind global_control among them) unusable, while a daemon thread may still be in
// a run: one that then builds, enters, leaves or releases a pool ends the process ("pure virtual
// method called"). So exit, from a handler that runs before them, waits for the starts in flight
// (but one of its own thread's, which exit interrupts) and lets none begin from then on: a
// thread that comes to one waits there for the process to end. The budget's lock is kept, so
// the steps taken under it wait too. The work inside a pool is no start and goes on meanwhile.
//
// A child that keeps out of oneTBB (parallel::Runtime) ends here instead, with the status exit
// was given, once the C library's streams are flushed: oneTBB's teardown would have its thread
// leave the arena its parent's thread was in, under locks a thread of the parent may have held
// at the fork, and the allocator that frees oneTBB's records has locks of its own. The handlers
// registered before this one (oneTBB's, the C++ runtime's, the libraries' destructors) are
// skipped with it; the interpreter's own have run by then.
void before_exit(int status, void*) {
    WorkerBudget& budget = worker_budget();
    std::unique_lock<std::mutex> lock(budget.mutex);
    budget.exiting = true;
    const std::size_t own = starts_on_this_thread > 0 ? 1 : 0;
    budget.changed.wait(lock, [&] { return budget.starts == own; });
    lock.release();  // held to the end
    if (parallel::runtime.load() == parallel::Runtime::CallerOnly) {
        std::fflush(nullptr);
        _exit(status);
    }
}

// Enters `arena`, runs `work` there and leaves, entering and leaving each as a start: they
// change oneTBB's records of the arena and may ask for workers. The work itself is no start, so
// that a long run holds up neither a fork nor exit. `work` runs on the calling thread, which
// holds a slot of its own (each per-call pool has one caller).
void execute_between_starts(oneapi::tbb::task_arena& arena, const std::function<void()>& work) {
    std::optional<Start> step(std::in_place);
    arena.execute([&] {
        step.reset();
        struct Leaving {
            std::optional<Start>& step;
            ~Leaving() { step.emplace(); }
        } leaving{step};
        work();
    });
}

// oneTBB ends its worker threads once no thread that used it and no arena is left, and starts
// new ones at its next use. Python threads other than the main one come and go, so the workers
// would end with each such thread and start again with the next; every thread that starts takes
// the C library's allocation arena that is first free, so the next Python thread would be given
// another arena than the last one's, and each arena keeps the free top that its thread left
// (a Python object freed there, up to the library's trim threshold): rounds of such threads
// would leave more and more, one top per arena. An arena of no worker, made at the first use of
// a pool and never ended, keeps the workers for the life of the process. Called during a start.
//
// At exit it lets them go, as the last use of oneTBB would have, so that oneTBB winds them down
// as it did without it; not in a child of a fork, which keeps out of oneTBB and whose keeper, if
// any, is its parent's. It takes no lock: the exit handler of the starts may hold the budget's
// for good.
void let_workers_go() {
    if (parallel::runtime.load() == parallel::Runtime::CallerOnly) return;
    oneapi::tbb::task_arena* keeper = worker_budget().worker_keeper.load(std::memory_order_acquire);
    if (keeper) keeper->terminate();
}

void keep_workers() {
    WorkerBudget& budget = worker_budget();
    if (budget.worker_keeper.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(budget.mutex);
    if (budget.worker_keeper.load(std::memory_order_relaxed)) return;
    auto keeper = std::make_unique<oneapi::tbb::task_arena>(1);
    keeper->initialize();
    budget.worker_keeper.store(keeper.release(), std::memory_order_release);
    (void)std::atexit(let_workers_go);
}

// Sets up oneTBB's records for the calling thread, as its first parallel call would, as a start.
// (One item: no worker is asked for.)
void first_parallel_call_of_this_thread() {
    thread_local bool done = false;
    if (done) return;
    const Start start;
    oneapi::tbb::parallel_for(0, 1, [](int) {});
    keep_workers();
    done = true;
}

// ---- placement of the threads of one arena ----

// Threads pinned by live pools, with the affinity each had before its first pin. Pool threads
// are shared by the whole process, and one can briefly belong to two pools (it leaves a released
// pool unnoticed and enters another), so it gets its old affinity back only when the last pool
// lets go of it.
struct PinRegistry {
    struct Entry {
        Mask original;
        std::size_t holders = 0;
    };
    std::mutex mutex;
    std::unordered_map<pid_t, Entry> threads;

    // Called by the thread itself, before it asks to be pinned.
    void hold(pid_t tid) {
        std::lock_guard<std::mutex> lock(mutex);
        auto [it, fresh] = threads.try_emplace(tid);
        if (fresh) it->second.original = affinity_of(0);
        ++it->second.holders;
    }

    // Called by the thread itself or by the thread that releases a pool.
    void let_go(pid_t tid) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = threads.find(tid);
        if (it == threads.end() || --it->second.holders > 0) return;
        set_affinity(tid, it->second.original);
        threads.erase(it);
    }
};

PinRegistry& pin_registry();

// A child of a fork has none of the threads the registry names, and the thread of a later pool
// may come to have one of their numbers: the child starts with an empty registry. The old map is
// left as it is, not destroyed, and the lock made anew, as its owner is not the child's thread.
void pins_before_fork() { pin_registry().mutex.lock(); }

void pins_after_fork_in_parent() { pin_registry().mutex.unlock(); }

void pins_after_fork_in_child() {
    PinRegistry& registry = pin_registry();
    new (&registry.mutex) std::mutex;
    new (&registry.threads) std::unordered_map<pid_t, PinRegistry::Entry>;
}

// Never destroyed: a child of a fork keeps maps it does not own.
PinRegistry& pin_registry() {
    return system_info::process_wide<PinRegistry>(pins_before_fork, pins_after_fork_in_parent, pins_after_fork_in_child);
}

// Pins every thread that enters the arena to the processor of its slot and lets go of it when
// it leaves. Threads still inside when the pool is released are let go by the releasing thread.
class Placer : public oneapi::tbb::task_scheduler_observer {
public:
    Placer(oneapi::tbb::task_arena& arena, std::vector<std::size_t> cpus, AffinityRequest request)
        : oneapi::tbb::task_scheduler_observer(arena),
          cpus_(std::move(cpus)),
          request_(std::move(request)) {}

    ~Placer() override { stop(); }

    void on_scheduler_entry(bool) override {
        int slot = oneapi::tbb::this_task_arena::current_thread_index();
        if (slot < 0 || static_cast<std::size_t>(slot) >= cpus_.size()) return;
        pid_t tid = own_thread_id();
        pin_registry().hold(tid);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pinned_.push_back(tid);
        }
        request_(static_cast<int32_t>(cpus_[static_cast<std::size_t>(slot)]));
    }

    void on_scheduler_exit(bool) override {
        pid_t tid = own_thread_id();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = std::find(pinned_.begin(), pinned_.end(), tid);
            if (it == pinned_.end()) return;
            pinned_.erase(it);
        }
        pin_registry().let_go(tid);
    }

    // Ends the placement: no more callbacks, and every thread still pinned is let go.
    void stop() {
        observe(false);  // waits for callbacks in flight
        std::vector<pid_t> left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            left.swap(pinned_);
        }
        for (pid_t tid : left) pin_registry().let_go(tid);
    }

private:
    std::vector<std::size_t> cpus_;
    AffinityRequest request_;
    std::mutex mutex_;
    std::vector<pid_t> pinned_;  // one entry per entry not yet matched by an exit
};

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::size_t> read_cpu_list(const std::string& path) {
    std::vector<std::size_t> cpus;
    std::optional<std::string> text = read_text(path);
    if (!text) return cpus;
    std::string_view rest = trim(*text);
    while (!rest.empty() && cpus.size() < max_list_length) {
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (item.empty()) continue;
        std::size_t dash = item.find('-');
        std::optional<uint64_t> first, last;
        if (dash == std::string_view::npos) {
            first = last = parse_unsigned(item);
        } else {
            first = parse_unsigned(item.substr(0, dash));
            last = parse_unsigned(item.substr(dash + 1));
        }
        if (!first || !last || *first > *last || *last > max_processor_number) continue;
        for (uint64_t p = *first; p <= *last && cpus.size() < max_list_length; ++p) {
            cpus.push_back(static_cast<std::size_t>(p));
        }
    }
    return cpus;
}

Topology Topology::detect(const std::string& root) {
    const std::string cpu_dir = root + "/sys/devices/system/cpu";
    Topology topology;
    topology.online = read_cpu_list(cpu_dir + "/online");
    if (topology.online.empty()) {
        std::size_t n = online_processor_count();
        for (std::size_t p = 0; p < n; ++p) topology.online.push_back(p);
    }
    std::size_t largest = *std::max_element(topology.online.begin(), topology.online.end());
    topology.core_key.assign(largest + 1, std::nullopt);
    for (std::size_t p : topology.online) {
        const std::string dir = cpu_dir + "/cpu" + std::to_string(p) + "/topology/";
        std::optional<uint64_t> core = read_number(dir + "core_id");
        if (!core) continue;
        uint64_t key = *core;
        if (std::optional<uint64_t> package = read_number(dir + "physical_package_id")) {
            key |= *package << 16;
        }
        topology.core_key[p] = key;
    }
    topology.performance = read_cpu_list(root + "/sys/devices/cpu_core/cpus");
    topology.efficiency = read_cpu_list(root + "/sys/devices/cpu_atom/cpus");
    return topology;
}

std::vector<std::size_t> Topology::one_per_core(const std::vector<std::size_t>& cpus) const {
    std::vector<std::size_t> kept;
    std::unordered_set<uint64_t> seen;
    for (std::size_t p : cpus) {
        if (p >= core_key.size() || !core_key[p] || seen.insert(*core_key[p]).second) {
            kept.push_back(p);
        }
    }
    return kept;
}

const std::vector<std::size_t>& Topology::base() const {
    return !performance.empty() && !efficiency.empty() ? performance : online;
}

std::vector<std::size_t> Topology::within_allowed(const std::vector<std::size_t>& cpus) const {
    if (allowed.empty()) return cpus;
    std::vector<std::size_t> kept;
    for (std::size_t p : cpus)
        if (std::binary_search(allowed.begin(), allowed.end(), p)) kept.push_back(p);
    return kept.empty() ? allowed : kept;
}

std::vector<std::size_t> allowed_processors() {
    const Mask mask = affinity_of(0);
    std::vector<std::size_t> cpus;
    for (std::size_t byte = 0; byte < mask.size(); ++byte)
        for (unsigned bit = 0; bit < 8; ++bit)
            if ((mask[byte] >> bit) & 1u) cpus.push_back(8 * byte + bit);
    return cpus;
}

std::size_t max_workers() {
    auto processors = static_cast<std::size_t>(std::max(1, oneapi::tbb::info::default_concurrency()));
    return std::min<std::size_t>(65535, std::max<std::size_t>(256, 4 * processors));
}

PoolShape shape(const Placement& placement, const Topology& topology) {
    PoolShape result;
    switch (placement.kind) {
        case Placement::Kind::Count:
            result.workers = static_cast<std::size_t>(
                std::clamp<uint64_t>(placement.count, 1, max_workers()));
            return result;
        // Processors outside the allowed set go first, so that a core counts by the
        // processors of it the process may use.
        case Placement::Kind::PCores:
            result.cpus = topology.one_per_core(topology.within_allowed(topology.base()));
            break;
        case Placement::Kind::PThreads:
            result.cpus = topology.within_allowed(topology.base());
            break;
        case Placement::Kind::Cores:
            result.cpus = topology.one_per_core(topology.within_allowed(topology.online));
            break;
        case Placement::Kind::All:
            result.cpus = topology.within_allowed(topology.online);
            break;
    }
    result.workers = std::clamp<std::size_t>(result.cpus->size(), 1, max_workers());
    return result;
}

void request_affinity(int32_t cpu) {
    if (cpu < 0) return;
    auto bit = static_cast<std::size_t>(cpu);
    Mask mask((bit / 64 + 1) * 8, 0);  // whole 64-bit words, as the kernel reads them
    mask[bit / 8] = static_cast<unsigned char>(1u << (bit % 8));
    set_affinity(0, mask);
}

struct Pool {
    std::size_t workers = 1;
    bool budgeted = false;
    bool on_caller = false;  // runs its work on the calling thread, outside oneTBB; arena unused
    oneapi::tbb::task_arena arena;
    std::unique_ptr<Placer> placer;

    ~Pool() {
        if (on_caller) return;
        const Start release;
        if (placer) placer->stop();
        placer.reset();
        arena.terminate();
        if (budgeted) worker_budget().remove(workers);
    }
};

void PoolRelease::operator()(Pool* pool) const { delete pool; }

namespace {

// The pool of a child that keeps out of oneTBB (parallel::Runtime): the caller alone.
PoolHandle caller_pool() {
    PoolHandle result(new Pool);
    result->on_caller = true;
    return result;
}

}  // namespace

PoolHandle pool(const PoolShape& shape, AffinityRequest request, uint64_t kept_for_run) {
    if (parallel::caller_only()) return caller_pool();
    const Start start;
    try {
        PoolHandle result(new Pool);
        // The limit goes up before the arena exists: oneTBB warns on stderr about an arena that
        // asks for more workers than the limit allows.
        result->workers =
            worker_budget().add(std::clamp<std::size_t>(shape.workers, 1, max_workers()), kept_for_run);
        result->budgeted = true;
        result->arena.initialize(static_cast<int>(result->workers), 1);
        keep_workers();
        if (shape.cpus && request) {
            result->placer = std::make_unique<Placer>(result->arena, *shape.cpus, std::move(request));
            result->placer->observe(true);
        }
        return result;
    } catch (const std::exception& e) {
        throw PoolError(std::string("failed to build the thread pool: ") + e.what());
    }
}

PoolHandle pool(const Placement& placement, uint64_t kept_for_run) {
    if (parallel::caller_only()) return caller_pool();
    const Start start;  // the first question of the processor count sets up oneTBB
    Topology topology = Topology::detect();
    topology.allowed = allowed_processors();
    return pool(shape(placement, topology), request_affinity, kept_for_run);
}

void run_in(Pool& pool, const std::function<void()>& work) {
    if (pool.on_caller) {
        work();
        return;
    }
    if (!pool.placer) {
        execute_between_starts(pool.arena, work);
        return;
    }
    // The caller is pinned while it works in the arena; it leaves with its own affinity even if
    // the arena's exit notice were missed.
    Mask saved = affinity_of(0);
    try {
        execute_between_starts(pool.arena, work);
    } catch (...) {
        set_affinity(0, saved);
        throw;
    }
    set_affinity(0, saved);
}

void run_alone(const std::function<void()>& work) {
    PoolHandle handle = pool(PoolShape{}, nullptr);
    run_in(*handle, work);
}

void check_default_pool(uint64_t kept_for_run) {
    if (parallel::caller_only()) return;
    worker_budget().check_default_pool(kept_for_run);
}

void prepare_for_exit() {
    // on_exit, not atexit: a child that ends in the handler ends with the status exit was given.
    static const bool registered = on_exit(before_exit, nullptr) == 0;
    (void)registered;
}

void prepare_for_forks() {
    // Handlers run before a fork in the reverse of the order they were registered in, so the
    // budget's, which waits for the starts in flight, runs before the registry's takes its lock:
    // a pool's release, a start, takes that lock too.
    (void)pin_registry();
    (void)worker_budget();
}

void run_with(const std::optional<Placement>& placement, const std::function<void()>& work,
              uint64_t kept_for_run) {
    if (parallel::caller_only()) {
        work();
        return;
    }
    if (!placement) {
        check_default_pool(kept_for_run);
        first_parallel_call_of_this_thread();
        work();
        return;
    }
    PoolHandle handle = pool(*placement, kept_for_run);
    run_in(*handle, work);
}

}  // namespace threads
