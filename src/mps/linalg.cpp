#include "mps/linalg.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "error.hpp"
#include "ledger.hpp"
#include "system.hpp"

namespace mps::linalg {

namespace {

// The Fortran entry points (LP64 integers, hidden character lengths last).
using C = matrix::Complex;
using Zgesdd = void(const char* jobz, const int* m, const int* n, C* a, const int* lda, double* s,
                    C* u, const int* ldu, C* vt, const int* ldvt, C* work, const int* lwork,
                    double* rwork, int* iwork, int* info, std::size_t jobz_len);
using Zgesvd = void(const char* jobu, const char* jobvt, const int* m, const int* n, C* a,
                    const int* lda, double* s, C* u, const int* ldu, C* vt, const int* ldvt,
                    C* work, const int* lwork, double* rwork, int* info, std::size_t jobu_len,
                    std::size_t jobvt_len);
using Zheevd = void(const char* jobz, const char* uplo, const int* n, C* a, const int* lda, double* w,
                    C* work, const int* lwork, double* rwork, const int* lrwork, int* iwork,
                    const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
using Dsyevd = void(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
                    double* w, double* work, const int* lwork, int* iwork, const int* liwork,
                    int* info, std::size_t jobz_len, std::size_t uplo_len);
using Zhetrd = void(const char* uplo, const int* n, C* a, const int* lda, double* d, double* e,
                    C* tau, C* work, const int* lwork, int* info, std::size_t uplo_len);
using Dstedc = void(const char* compz, const int* n, double* d, double* e, double* z, const int* ldz,
                    double* work, const int* lwork, int* iwork, const int* liwork, int* info,
                    std::size_t compz_len);
using Zunmtr = void(const char* side, const char* uplo, const char* trans, const int* m, const int* n,
                    const C* a, const int* lda, const C* tau, C* c, const int* ldc, C* work,
                    const int* lwork, int* info, std::size_t side_len, std::size_t uplo_len,
                    std::size_t trans_len);
using Zgeqrf = void(const int* m, const int* n, C* a, const int* lda, C* tau, C* work,
                    const int* lwork, int* info);
using Zungqr = void(const int* m, const int* n, const int* k, C* a, const int* lda, const C* tau,
                    C* work, const int* lwork, int* info);
using Zgemm = void(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                   const C* alpha, const C* a, const int* lda, const C* b, const int* ldb,
                   const C* beta, C* c, const int* ldc, std::size_t transa_len,
                   std::size_t transb_len);
using SetNumThreads = void(int num_threads);
// The library's own table of buffers (see `Callers` below).
using MemoryAlloc = void*(int position);
using MemoryFree = void(void* buffer);

// The routines of the loaded library. The LQ pair has the QR pair's signatures.
struct Library {
    Zgesdd* zgesdd_ = nullptr;
    Zgesvd* zgesvd_ = nullptr;
    Zheevd* zheevd_ = nullptr;
    Dsyevd* dsyevd_ = nullptr;
    Zhetrd* zhetrd_ = nullptr;
    Dstedc* dstedc_ = nullptr;
    Zunmtr* zunmtr_ = nullptr;
    Zgeqrf* zgeqrf_ = nullptr;
    Zungqr* zungqr_ = nullptr;
    Zgeqrf* zgelqf_ = nullptr;
    Zungqr* zunglq_ = nullptr;
    Zgemm* zgemm_ = nullptr;
    MemoryAlloc* memory_alloc_ = nullptr;
    MemoryFree* memory_free_ = nullptr;
};

// The soname, so that only the run-time package is needed and no other BLAS is picked up. The
// threaded build it names is the one that takes calls from several of our workers at once.
constexpr const char* LIBRARY_NAMES[] = {"libopenblas.so.0"};

// Opens a copy of the library that is ours alone, started without workers of its own.
//
// Another part of the process (numpy, say) may use the same library; a plain dlopen would hand
// us that copy, whose thread count and table of buffers belong to its user. A new link-map
// namespace loads a second copy with globals of its own, so making ours single-threaded leaves
// the other's thread count alone, and every buffer in our copy's table is one of our callers'.
//
// At load the library starts as many workers as the loading thread may use processors (fewer
// if OPENBLAS_NUM_THREADS says so, never more); each maps a buffer at once and retries for ever
// when an address-space limit refuses it. Our pool does the parallel work, so this thread is
// pinned to one of its processors while the library loads and none start. Only this thread's
// affinity changes, and only for the load: the environment, which other threads may be reading,
// is left alone.
void* open_private(const char* path) {
    cpu_set_t saved;
    bool pinned = false;
    if (pthread_getaffinity_np(pthread_self(), sizeof saved, &saved) == 0) {
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved)) ++cpu;
        if (cpu < CPU_SETSIZE) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pinned = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
        }
    }
    void* handle = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
    if (pinned) (void)pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
    return handle;
}

struct Loaded {
    Library library;
    std::optional<std::string> failure;
};

std::string loader_error() {
    const char* text = dlerror();
    return text ? text : "unknown loader error";
}

// A library that loaded for a run is never unloaded: the buffers it holds are counted below.
Loaded load(std::span<const char* const> paths, bool keep) {
    Loaded out;
    void* handle = nullptr;
    for (const char* name : paths) {
        handle = open_private(name);
        if (handle) break;
        out.failure = loader_error();
    }
    if (!handle) return out;
    out.failure.reset();
    bool resolved = true;
    auto resolve = [&]<class F>(F*& slot, const char* name) {
        if (!resolved) return;
        dlerror();
        void* symbol = dlsym(handle, name);
        if (!symbol) {
            resolved = false;
            out.failure = loader_error();
            return;
        }
        slot = reinterpret_cast<F*>(symbol);
    };
    Library& lib = out.library;
    SetNumThreads* set_num_threads = nullptr;
    resolve(lib.zgesdd_, "zgesdd_");
    resolve(lib.zgesvd_, "zgesvd_");
    resolve(lib.zheevd_, "zheevd_");
    resolve(lib.dsyevd_, "dsyevd_");
    resolve(lib.zhetrd_, "zhetrd_");
    resolve(lib.dstedc_, "dstedc_");
    resolve(lib.zunmtr_, "zunmtr_");
    resolve(lib.zgeqrf_, "zgeqrf_");
    resolve(lib.zungqr_, "zungqr_");
    resolve(lib.zgelqf_, "zgelqf_");
    resolve(lib.zunglq_, "zunglq_");
    resolve(lib.zgemm_, "zgemm_");
    resolve(set_num_threads, "openblas_set_num_threads");
    resolve(lib.memory_alloc_, "blas_memory_alloc");
    resolve(lib.memory_free_, "blas_memory_free");
    if (!resolved || !keep) {
        // Closed again, also after a check that loaded: a process has few namespaces to give.
        dlclose(handle);
        out.library = Library{};
        return out;
    }
    // Started on one thread already, unless the pin above was refused; the count is our copy's.
    set_num_threads(1);
    return out;
}

// ---- The loaded library and the callers inside it ----
//
// Each call into the library takes a buffer of 128 MiB (mapped, or allocated with a page more
// when mapping fails) from one table the library keeps for all threads, and maps a new one when
// none is free. Buffers stay mapped until the library unloads, and a call takes the first free
// one in the table. A buffer that cannot be had is retried for ever, so the library must never
// be asked for one that does not fit: no more of our threads may be inside it at once than the
// buffers counted in the ledger, and one more only when the memory count has room for another
// buffer. A caller beyond that waits for one to leave; the calls are the same whoever waits, so
// results do not change.
//
// A buffer is added while no caller is inside, by taking as many buffers as the library will
// then hold and giving them back: all it held are free, so exactly one is mapped, at once, just
// after the room for it was counted. A counted buffer counts in full (ledger.hpp): the library
// touches as much of it as a call needs, which a control group does not see until it happens.
//
// When the last scope ends and no caller is inside, the counted buffers are let go: their pages
// are given back to the system and their count to the ledger, and they stay mapped in the
// table, free. (The library's own shutdown would unmap them, but it unmaps every buffer it ever
// mapped each time it is called, those of earlier shutdowns again.) A later caller counts a
// buffer again before it goes inside; as calls take the first free buffers, no more of them are
// touched again than callers are counted.

// A buffer: 128 MiB, and a page when it is allocated rather than mapped.
constexpr uint64_t BUFFER_BYTES = 134221824;
// What the library maps of a buffer (less the page of an allocated one): what is let go.
constexpr uint64_t BUFFER_MAPPED = uint64_t{128} << 20;
// Room kept beside the first buffer outside a run for what our other threads map while it is
// taken (a run keeps a share of the budget aside for that).
constexpr uint64_t FIRST_BUFFER_SPARE = uint64_t{32} << 20;
// Address space that loading the library needs besides the mappings of its files: the private
// copy of the C library in its namespace reserves a heap of its own at once, and the library's
// dependencies end the process (by recursing in their out-of-memory report) when an allocation
// fails while they start. So the load is not tried without this room; a run also needs its first
// buffer, and the spare beside it, right after.
constexpr uint64_t LOAD_ROOM = uint64_t{192} << 20;

struct Callers {
    std::mutex mutex;
    std::condition_variable changed;  // a caller left, a buffer was added, a fork is over, or
                                      // the process began to exit
    uint64_t inside = 0;              // our threads between `enter` and `leave`
    uint64_t buffers = 0;             // buffers the library holds
    uint64_t counted = 0;             // of them, those counted in the ledger: at most as many
                                      // callers may be inside at once
    bool adding = false;              // a caller waits for the others to leave to add one
    bool forking = false;             // a fork waits for the callers inside to leave
    bool exiting = false;             // set for good at exit: no caller goes inside again
};

// Calls of the calling thread between `enter` and `leave`, and whether it is loading the
// library: exit from inside the library (a routine that ends the process) waits for the others.
thread_local uint64_t calls_on_this_thread = 0;
thread_local bool loading_on_this_thread = false;

// Whether the library is loaded, and the routines once it is. A load that failed is tried again
// by the next caller: the limit that refused it may have been raised since. A failed load gives
// its namespace back (the loader closes what it opened), so failures do not use namespaces up.
struct LoadState {
    std::mutex mutex;                    // held while a load is tried
    std::atomic<bool> ready{false};      // set, for good, once a load has worked
    std::atomic<uint64_t> attempts{0};   // loads tried and ended
    Library library;                     // fixed once `ready` is set
    std::optional<std::string> failure;  // why the last load failed
};

struct Shared {
    LoadState load;
    Callers callers;
};

Shared& shared();
void let_go_buffers();

// A fork copies this state but only the thread that forks, so the child would keep locks and
// counts that name threads it does not have. The fork waits for a load in progress and for the
// callers inside the library to leave, holding back new ones: the library's own table and locks
// (its fork handlers, registered with the copy of the C library in its namespace, are never
// called) are then as no thread is inside, in the child as in the parent. The child makes its
// locks anew, not unlocked: the thread that took them is not its thread.
void before_fork() {
    Shared& s = shared();
    s.load.mutex.lock();
    std::unique_lock<std::mutex> lock(s.callers.mutex);
    s.callers.forking = true;
    s.callers.changed.wait(lock, [&] { return s.callers.inside == 0 && !s.callers.adding; });
    lock.release();
}

void after_fork_in_parent() {
    Shared& s = shared();
    s.callers.forking = false;
    s.callers.mutex.unlock();
    s.callers.changed.notify_all();
    s.load.mutex.unlock();
}

void after_fork_in_child() {
    Shared& s = shared();
    // Remade over the old ones, which are not destroyed: the condition may list waiters of the
    // parent, which a destructor would wait for.
    new (&s.callers.mutex) std::mutex;
    new (&s.callers.changed) std::condition_variable;
    s.callers.forking = false;
    s.callers.adding = false;
    s.callers.inside = 0;
    new (&s.load.mutex) std::mutex;
}

// At exit the C library runs the finalizers of every loaded library, ours and its Fortran
// run-time among them, which free what a call in flight on another thread (a daemon thread's
// run) is using. So exit, from a handler that runs before them, waits for a load in flight and
// for the calls inside the library to leave, and lets no call go in from then on: the callers
// that wait for a buffer or come later, and those that leave, wait for the process to end.
// Nothing between `enter` and `leave` needs the interpreter lock, which the exiting thread may
// hold. The load's lock is kept: no load begins while the libraries are being finalized.
void before_exit() {
    Shared& s = shared();
    if (!loading_on_this_thread) s.load.mutex.lock();
    std::unique_lock<std::mutex> lock(s.callers.mutex);
    s.callers.exiting = true;
    s.callers.changed.notify_all();
    s.callers.changed.wait(lock, [&] { return s.callers.inside == calls_on_this_thread && !s.callers.adding; });
}

// Never destroyed: the library stays loaded to the end, and callers may still leave it late.
Shared& shared() { return system_info::process_wide<Shared>(before_fork, after_fork_in_parent, after_fork_in_child); }

// None once the library is loaded, else why it could not be. A caller that waited while another
// tried takes that try's outcome.
std::optional<std::string> ensure_loaded() {
    LoadState& s = shared().load;
    if (s.ready.load(std::memory_order_acquire)) return std::nullopt;
    const uint64_t tried = s.attempts.load();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.ready.load(std::memory_order_relaxed)) return std::nullopt;
    if (s.attempts.load() != tried) return s.failure;
    Loaded out;
    const std::optional<double> address_space = system_info::address_space_left();
    if (address_space && *address_space < static_cast<double>(LOAD_ROOM)) {
        out.failure = std::string(LIBRARY_NAMES[0]) + ": the address-space limit leaves " +
                      std::to_string(static_cast<uint64_t>(*address_space) >> 20) +
                      " MiB, too little to map it";
    } else {
        struct Loading {  // the library's constructors run inside
            Loading() { loading_on_this_thread = true; }
            ~Loading() { loading_on_this_thread = false; }
        } loading;
        out = load(LIBRARY_NAMES, true);
    }
    s.failure = out.failure;
    if (!out.failure) {
        s.library = out.library;
        s.ready.store(true, std::memory_order_release);
        ledger::on_last_scope_end(let_go_buffers);
    }
    s.attempts.fetch_add(1);
    return out.failure;
}

// The routines, for a wrapper; a run has checked the load before, so failing here is a fault.
const Library& library() {
    if (std::optional<std::string> failure = ensure_loaded())
        error::fail("the linear-algebra library is not loaded: " + *failure);
    return shared().load.library;
}

Callers& callers() { return shared().callers; }

// The first buffer, without which no call can be made, when the room holds it (outside a run,
// with a little to spare: a run's count keeps the rest of the budget aside itself); each further
// one, which only lets one more caller in at once, while it takes at most half the room left, and
// while all of them take at most a quarter of what the live runs may hold: the rest is for the
// data of the runs, which grows later than the callers do. The room is what the count of the
// live runs leaves, or outside a run the memory budget.
bool room_for_a_buffer(uint64_t held) {
    const std::optional<uint64_t> left = ledger::room_left();
    const std::optional<uint64_t> limit = ledger::limit();
    const double room = left ? static_cast<double>(*left) : system_info::memory_budget();
    const double buffer = static_cast<double>(BUFFER_BYTES);
    if (held == 0) return room >= buffer + (left ? 0.0 : static_cast<double>(FIRST_BUFFER_SPARE));
    const bool quarter = !limit || static_cast<double>(held + 1) * buffer <= static_cast<double>(*limit) / 4;
    return room >= 2 * buffer && quarter;
}

// `count` buffers taken from the library's table while no caller is inside, so that all it holds
// are free: asking for one more than it holds maps a new one. They go back with `hand_back`.
std::vector<void*> take_from_table(const Library& lib, uint64_t count) {
    std::vector<void*> taken;
    taken.reserve(count);
    for (uint64_t i = 0; i < count; ++i) taken.push_back(lib.memory_alloc_(0));
    return taken;
}

void hand_back(const Library& lib, const std::vector<void*>& taken) {
    for (void* buffer : taken) lib.memory_free_(buffer);
}

// Counts one more of the buffers the library holds, if the room is still there.
void count_buffer(Callers& c) {
    if (room_for_a_buffer(c.counted) && ledger::take_buffer(BUFFER_BYTES)) ++c.counted;
}

// Adds a buffer to the library's table once no caller is inside, if the room is still there and
// the process is not exiting. Every buffer it holds is counted then.
void add_buffer(const Library& lib, Callers& c, std::unique_lock<std::mutex>& lock) {
    c.adding = true;
    c.changed.wait(lock, [&] { return c.inside == 0 || c.exiting; });
    try {
        // The others may have taken memory while they finished.
        if (!c.exiting && room_for_a_buffer(c.counted) && ledger::take_buffer(BUFFER_BYTES)) {
            hand_back(lib, take_from_table(lib, c.buffers + 1));
            ++c.buffers;
            ++c.counted;
        }
    } catch (...) {
        c.adding = false;
        c.changed.notify_all();
        throw;
    }
    c.adding = false;
    c.changed.notify_all();
}

// Waits until the caller may go inside. The room is read once per call, and once more if the
// buffers were let go meanwhile, and not under the lock: a caller that finds every counted buffer
// in use and no room waits for one to be left free. A buffer the library holds uncounted is
// counted again before one is added. Throws std::bad_alloc when no buffer is counted and there
// is no room for one, since no caller will ever leave one free.
void enter(const Library& lib) {
    Callers& c = callers();
    std::unique_lock<std::mutex> lock(c.mutex);
    uint64_t asked_with = UINT64_MAX;  // the buffers counted when the room was read; none yet
    for (;;) {
        const bool free = !c.adding && !c.forking && !c.exiting;
        if (free && c.inside < c.counted) {
            ++c.inside;
            ++calls_on_this_thread;
            return;
        }
        if (free && c.counted < asked_with) {
            const uint64_t held = asked_with = c.counted;
            lock.unlock();
            const bool room = room_for_a_buffer(held);
            lock.lock();
            if (room && !c.adding && !c.forking && !c.exiting && c.counted == held) {
                if (c.counted < c.buffers)
                    count_buffer(c);
                else
                    add_buffer(lib, c, lock);
            }
            continue;
        }
        if (free && c.counted == 0) throw std::bad_alloc();
        c.changed.wait(lock);
    }
}

// Lets go of the counted buffers when no caller is inside, none waits to add a buffer and no
// fork or exit is under way (see the comment above `Callers`). The library is asked for every
// buffer it holds, which are all free, so none is mapped; their pages are given back while they
// are taken, and the library keeps them mapped.
void let_go_buffers() {
    LoadState& load = shared().load;
    if (!load.ready.load(std::memory_order_acquire)) return;
    Callers& c = callers();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.inside > 0 || c.adding || c.forking || c.exiting || c.counted == 0) return;
    const Library& lib = load.library;
    std::vector<void*> taken;
    try {
        taken = take_from_table(lib, c.buffers);
    } catch (const std::bad_alloc&) {
        return;  // kept counted, as they were
    }
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (void* buffer : taken) {
        // Whole pages inside the buffer: an allocated one starts off a page boundary.
        const uintptr_t start = (reinterpret_cast<uintptr_t>(buffer) + page - 1) / page * page;
        const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + BUFFER_MAPPED) / page * page;
        (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }
    hand_back(lib, taken);
    ledger::give_back_buffers(c.counted * BUFFER_BYTES);
    c.counted = 0;
}

// A buffer left free is one waiting caller's; the last to leave while a buffer is being added,
// a fork waits or the process exits, lets that go on. A caller that leaves after exit began
// waits there for the process to end (see `before_exit`): its run goes no further into code
// whose libraries are being finalized, nor back to an interpreter that is gone.
void leave() {
    Callers& c = callers();
    std::unique_lock<std::mutex> lock(c.mutex);
    --c.inside;
    --calls_on_this_thread;
    if (!c.adding && !c.forking && !c.exiting)
        c.changed.notify_one();
    else if (c.inside == 0 || c.exiting)
        c.changed.notify_all();
    if (c.exiting) c.changed.wait(lock, [] { return false; });
}

// One caller inside the library for the life of the object.
struct Inside {
    explicit Inside(const Library& lib) { enter(lib); }
    ~Inside() { leave(); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

// The library takes 32-bit dimensions; a larger one cannot be handed over.
bool fits_int(uint64_t v) { return v <= static_cast<uint64_t>(INT_MAX); }

int as_int(uint64_t v) {
    if (!fits_int(v)) error::fail("matrix dimension " + std::to_string(v) + " is too large for LAPACK");
    return static_cast<int>(v);
}

// Some vector kernels of the library (OpenBLAS 0.3.21's complex matrix-vector product among
// them) read up to a few columns past the end of the matrix they are given. Every buffer the
// library reads therefore carries spare entries beyond its size: four leading dimensions and
// a little more.
template <class T>
Vector<T> library_buffer(uint64_t size, uint64_t lead) {
    Vector<T> v(size + 4 * lead + 64);
    return v;
}

template <class T>
Vector<T> library_copy(const T* a, uint64_t size, uint64_t lead) {
    Vector<T> v = library_buffer<T>(size, lead);
    std::copy(a, a + size, v.begin());
    return v;
}

// A workspace size the library reported as a double or complex real part.
int workspace_size(double reported) { return std::max(1, static_cast<int>(reported)); }

// Runs a routine that takes one complex workspace twice: first with a size query (length -1),
// then with a workspace of the size it reported. `call(work, length, info)` makes one call.
// False when either call reports a failure.
template <class Call>
bool with_complex_workspace(uint64_t lead, Call call) {
    int info = 0, lwork = -1;
    Complex query;
    call(&query, &lwork, &info);
    if (info != 0) return false;
    lwork = workspace_size(query.re);
    Vector<Complex> work = library_buffer<Complex>(static_cast<uint64_t>(lwork), lead);
    call(work.data(), &lwork, &info);
    return info == 0;
}

// Row-major from column-major: the m x n matrix held column-major with leading dimension ld, as a row-major vector.
template <class T>
Vector<T> from_column_major(const T* a, uint64_t m, uint64_t n, uint64_t ld) {
    Vector<T> out(m * n);
    for (uint64_t c = 0; c < n; ++c)
        for (uint64_t r = 0; r < m; ++r) out[r * n + c] = a[c * ld + r];
    return out;
}

}  // namespace

void prepare_for_forks() { (void)shared(); }

void prepare_for_exit() {
    static const bool registered = std::atexit(before_exit) == 0;
    (void)registered;
}

std::optional<std::string> load_library() { return ensure_loaded(); }

bool room_for_a_call() {
    Callers& c = callers();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.counted > 0) return true;
    }
    return room_for_a_buffer(0);
}

uint64_t counted_before_first_call() {
    if (shared().load.ready.load(std::memory_order_acquire)) {
        Callers& c = callers();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.counted > 0) return 0;
    }
    return BUFFER_BYTES + FIRST_BUFFER_SPARE;
}

uint64_t room_to_load() { return shared().load.ready.load(std::memory_order_acquire) ? 0 : LOAD_ROOM; }

std::optional<std::string> check_library(std::span<const char* const> paths) {
    return load(paths, false).failure;
}

// A row-major m x n buffer is the column-major n x m matrix A^T. Decomposing that,
// A^T = U' S V'^H, gives A = conj(V') S U'^T: the column-major V'^H (k x m) read row-major is
// exactly u (m x k), and the column-major U' (n x k) read row-major is exactly vt (k x n).
std::optional<Svd> svd_divide_conquer(const Complex* a, uint64_t m, uint64_t n) {
    const Library& lib = library();
    const uint64_t k = std::min(m, n);
    if (k == 0 || !fits_int(m) || !fits_int(n) || !fits_int(k * k * 8)) return std::nullopt;
    const int rows = static_cast<int>(n), cols = static_cast<int>(m), kk = static_cast<int>(k);
    const uint64_t lead = std::max(m, n);
    Vector<Complex> work_a = library_copy(a, m * n, lead);
    Svd out;
    out.k = k;
    out.s = library_buffer<double>(k, lead);
    out.u = library_buffer<Complex>(m * k, lead);
    out.vt = library_buffer<Complex>(k * n, lead);
    // Real workspace of the divide-and-conquer driver, from its documentation (no query).
    const uint64_t mx = std::max(m, n);
    const uint64_t lrwork = std::max(5 * k * k + 5 * k, 2 * mx * k + 2 * k * k + k);
    if (!fits_int(lrwork)) return std::nullopt;
    Vector<double> rwork = library_buffer<double>(lrwork, lead);
    Vector<int> iwork = library_buffer<int>(8 * k, lead);
    const char jobz = 'S';
    const Inside inside(lib);
    if (!with_complex_workspace(lead, [&](Complex* work, int* lwork, int* info) {
            lib.zgesdd_(&jobz, &rows, &cols, work_a.data(), &rows, out.s.data(), out.vt.data(), &rows,
                        out.u.data(), &kk, work, lwork, rwork.data(), iwork.data(), info, 1);
        }))
        return std::nullopt;
    out.s.resize(k);
    out.u.resize(m * k);
    out.vt.resize(k * n);
    return out;
}

std::optional<Svd> svd_qr_iteration(const Complex* a, uint64_t m, uint64_t n) {
    const Library& lib = library();
    const uint64_t k = std::min(m, n);
    if (k == 0 || !fits_int(m) || !fits_int(n) || !fits_int(m * n)) return std::nullopt;
    const int rows = static_cast<int>(n), cols = static_cast<int>(m), kk = static_cast<int>(k);
    const uint64_t lead = std::max(m, n);
    Vector<Complex> work_a = library_copy(a, m * n, lead);
    Svd out;
    out.k = k;
    out.s = library_buffer<double>(k, lead);
    out.u = library_buffer<Complex>(m * k, lead);
    out.vt = library_buffer<Complex>(k * n, lead);
    Vector<double> rwork = library_buffer<double>(5 * k, lead);
    const char job = 'S';
    const Inside inside(lib);
    if (!with_complex_workspace(lead, [&](Complex* work, int* lwork, int* info) {
            lib.zgesvd_(&job, &job, &rows, &cols, work_a.data(), &rows, out.s.data(), out.vt.data(), &rows,
                        out.u.data(), &kk, work, lwork, rwork.data(), info, 1, 1);
        }))
        return std::nullopt;
    out.s.resize(k);
    out.u.resize(m * k);
    out.vt.resize(k * n);
    return out;
}

// The row-major buffer of a Hermitian matrix is, column-major, its conjugate; conjugating the
// copy hands the library the matrix itself.
std::optional<HermitianEigen> hermitian_eigen(const Complex* a, uint64_t n) {
    const Library& lib = library();
    if (n == 0 || !fits_int(n) || !fits_int(n * n)) return std::nullopt;
    const int nn = static_cast<int>(n);
    Vector<Complex> z = library_buffer<Complex>(n * n, n);
    for (uint64_t i = 0; i < n * n; ++i) z[i] = matrix::conj(a[i]);
    HermitianEigen out;
    out.values = library_buffer<double>(n, n);
    int info = 0, lwork = -1, lrwork = -1, liwork = -1;
    Complex work_query;
    double rwork_query = 0.0;
    int iwork_query = 0;
    const char jobz = 'V', uplo = 'L';
    const Inside inside(lib);
    lib.zheevd_(&jobz, &uplo, &nn, z.data(), &nn, out.values.data(), &work_query, &lwork, &rwork_query,
            &lrwork, &iwork_query, &liwork, &info, 1, 1);
    if (info != 0) return std::nullopt;
    lwork = workspace_size(work_query.re);
    lrwork = workspace_size(rwork_query);
    liwork = std::max(1, iwork_query);
    Vector<Complex> work = library_buffer<Complex>(static_cast<uint64_t>(lwork), n);
    Vector<double> rwork = library_buffer<double>(static_cast<uint64_t>(lrwork), n);
    Vector<int> iwork = library_buffer<int>(static_cast<uint64_t>(liwork), n);
    lib.zheevd_(&jobz, &uplo, &nn, z.data(), &nn, out.values.data(), work.data(), &lwork, rwork.data(),
            &lrwork, iwork.data(), &liwork, &info, 1, 1);
    if (info != 0) return std::nullopt;
    out.values.resize(n);
    out.vectors = from_column_major(z.data(), n, n, n);
    return out;
}

// Tridiagonal reduction, the real tridiagonal problem by divide and conquer, and the back
// transformation of only the wanted columns: the vectors of the small eigenvalues are never
// carried back through the reflectors.
std::optional<HermitianEigen> hermitian_eigen_top(const Complex* a, uint64_t n, uint64_t count) {
    const Library& lib = library();
    if (n == 0 || count == 0 || count > n || !fits_int(n) || !fits_int(n * n)) return std::nullopt;
    const int nn = static_cast<int>(n), cc = static_cast<int>(count);
    Vector<Complex> h = library_buffer<Complex>(n * n, n);
    for (uint64_t i = 0; i < n * n; ++i) h[i] = matrix::conj(a[i]);
    Vector<double> d = library_buffer<double>(n, n), e = library_buffer<double>(n, n);
    Vector<Complex> tau = library_buffer<Complex>(n, n);
    const char lower = 'L';
    const Inside inside(lib);
    if (!with_complex_workspace(n, [&](Complex* work, int* lwork, int* info) {
            lib.zhetrd_(&lower, &nn, h.data(), &nn, d.data(), e.data(), tau.data(), work, lwork, info, 1);
        }))
        return std::nullopt;

    Vector<double> z = library_buffer<double>(n * n, n);
    const char identity = 'I';
    int info = 0, rlwork = -1, liwork = -1, iwork_query = 0;
    double rwork_query = 0.0;
    lib.dstedc_(&identity, &nn, d.data(), e.data(), z.data(), &nn, &rwork_query, &rlwork, &iwork_query,
            &liwork, &info, 1);
    if (info != 0) return std::nullopt;
    rlwork = workspace_size(rwork_query);
    liwork = std::max(1, iwork_query);
    Vector<double> rwork = library_buffer<double>(static_cast<uint64_t>(rlwork), n);
    Vector<int> iwork = library_buffer<int>(static_cast<uint64_t>(liwork), n);
    lib.dstedc_(&identity, &nn, d.data(), e.data(), z.data(), &nn, rwork.data(), &rlwork, iwork.data(),
            &liwork, &info, 1);
    if (info != 0) return std::nullopt;

    // The last `count` columns (largest values) as complex columns, carried back.
    Vector<Complex> c = library_buffer<Complex>(n * count, n);
    const uint64_t skip = n - count;
    for (uint64_t j = 0; j < count; ++j)
        for (uint64_t r = 0; r < n; ++r) c[j * n + r] = Complex{z[(skip + j) * n + r], 0.0};
    const char left = 'L', plain = 'N';
    if (!with_complex_workspace(n, [&](Complex* work, int* lwork, int* info) {
            lib.zunmtr_(&left, &lower, &plain, &nn, &cc, h.data(), &nn, tau.data(), c.data(), &nn, work,
                        lwork, info, 1, 1, 1);
        }))
        return std::nullopt;
    HermitianEigen out;
    d.resize(n);
    out.values = std::move(d);
    out.vectors = from_column_major(c.data(), n, count, n);
    return out;
}

std::optional<SymmetricEigen> symmetric_eigen(const double* a, uint64_t n) {
    const Library& lib = library();
    if (n == 0 || !fits_int(n) || !fits_int(n * n)) return std::nullopt;
    const int nn = static_cast<int>(n);
    Vector<double> z = library_copy(a, n * n, n);
    SymmetricEigen out;
    out.values = library_buffer<double>(n, n);
    int info = 0, lwork = -1, liwork = -1;
    double work_query = 0.0;
    int iwork_query = 0;
    const char jobz = 'V', uplo = 'L';
    const Inside inside(lib);
    lib.dsyevd_(&jobz, &uplo, &nn, z.data(), &nn, out.values.data(), &work_query, &lwork, &iwork_query,
            &liwork, &info, 1, 1);
    if (info != 0) return std::nullopt;
    lwork = workspace_size(work_query);
    liwork = std::max(1, iwork_query);
    Vector<double> work = library_buffer<double>(static_cast<uint64_t>(lwork), n);
    Vector<int> iwork = library_buffer<int>(static_cast<uint64_t>(liwork), n);
    lib.dsyevd_(&jobz, &uplo, &nn, z.data(), &nn, out.values.data(), work.data(), &lwork, iwork.data(),
            &liwork, &info, 1, 1);
    if (info != 0) return std::nullopt;
    out.values.resize(n);
    out.vectors = from_column_major(z.data(), n, n, n);
    return out;
}

// A row-major m x n buffer is, read column-major, the n x m matrix B = A^T, so each
// factorisation is done on B by its mirror image and no transpose is ever formed:
//   QR of A = LQ of B (B = L' Q' gives A = Q'^T L'^T: q = Q'^T, r = L'^T);
//   LQ of A = QR of B (B = Q' R' gives A = R'^T Q'^T: l = R'^T, q = Q'^T).
// Read row-major, the column-major factors of B are already the transposes wanted.
std::optional<Qr> qr(const Complex* a, uint64_t m, uint64_t n) {
    const Library& lib = library();
    const uint64_t k = std::min(m, n);
    if (k == 0 || !fits_int(m) || !fits_int(n) || !fits_int(m * n)) return std::nullopt;
    const int rows = static_cast<int>(n), cols = static_cast<int>(m), kk = static_cast<int>(k);
    const uint64_t lead = std::max(m, n);
    Vector<Complex> h = library_copy(a, m * n, lead);
    Vector<Complex> tau = library_buffer<Complex>(k, lead);
    const Inside inside(lib);
    if (!with_complex_workspace(lead, [&](Complex* work, int* lwork, int* info) {
            lib.zgelqf_(&rows, &cols, h.data(), &rows, tau.data(), work, lwork, info);
        }))
        return std::nullopt;
    Qr out;
    out.k = k;
    // r[j][i] = L'(i, j) for i >= j, stored at h[j * n + i].
    out.r.assign(k * n, Complex{});
    for (uint64_t j = 0; j < k; ++j) std::copy(h.begin() + j * n + j, h.begin() + (j + 1) * n, out.r.begin() + j * n + j);
    if (!with_complex_workspace(lead, [&](Complex* work, int* lwork, int* info) {
            lib.zunglq_(&kk, &cols, &kk, h.data(), &rows, tau.data(), work, lwork, info);
        }))
        return std::nullopt;
    // q[j][i] = Q'(i, j), stored at h[j * n + i] for i < k.
    if (k == n) {
        h.resize(m * k);
        out.q = std::move(h);
    } else {
        out.q.resize(m * k);
        for (uint64_t j = 0; j < m; ++j) std::copy_n(h.begin() + j * n, k, out.q.begin() + j * k);
    }
    return out;
}

std::optional<Lq> lq(const Complex* a, uint64_t m, uint64_t n) {
    const Library& lib = library();
    const uint64_t k = std::min(m, n);
    if (k == 0 || !fits_int(m) || !fits_int(n) || !fits_int(m * n)) return std::nullopt;
    const int rows = static_cast<int>(n), cols = static_cast<int>(m), kk = static_cast<int>(k);
    const uint64_t lead = std::max(m, n);
    Vector<Complex> h = library_copy(a, m * n, lead);
    Vector<Complex> tau = library_buffer<Complex>(k, lead);
    const Inside inside(lib);
    if (!with_complex_workspace(lead, [&](Complex* work, int* lwork, int* info) {
            lib.zgeqrf_(&rows, &cols, h.data(), &rows, tau.data(), work, lwork, info);
        }))
        return std::nullopt;
    Lq out;
    out.k = k;
    // l[j][i] = R'(i, j) for i <= min(j, k - 1), stored at h[j * n + i].
    out.l.assign(m * k, Complex{});
    for (uint64_t j = 0; j < m; ++j) std::copy_n(h.begin() + j * n, std::min(j + 1, k), out.l.begin() + j * k);
    if (!with_complex_workspace(lead, [&](Complex* work, int* lwork, int* info) {
            lib.zungqr_(&rows, &kk, &kk, h.data(), &rows, tau.data(), work, lwork, info);
        }))
        return std::nullopt;
    // q[c][r] = Q'(r, c), stored at h[c * n + r]: the first k rows as they are.
    h.resize(k * n);
    out.q = std::move(h);
    return out;
}

// Row-major C = op(A) op(B) is column-major C^T = op(B)^T op(A)^T, and a row-major buffer read
// column-major is the transpose: so the operands swap places and keep their own flags.
void gemm(Op op_a, Op op_b, uint64_t m, uint64_t n, uint64_t k, const Complex* a, uint64_t lda,
          const Complex* b, uint64_t ldb, Complex* c, uint64_t ldc) {
    const Library& lib = library();
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (uint64_t r = 0; r < m; ++r) std::fill(c + r * ldc, c + r * ldc + n, Complex{});
        return;
    }
    const int mm = as_int(n), nn = as_int(m), kk = as_int(k);
    const int la = as_int(std::max<uint64_t>(lda, 1)), lb = as_int(std::max<uint64_t>(ldb, 1));
    const int lc = as_int(std::max<uint64_t>(ldc, 1));
    const char ta = op_b == Op::Adjoint ? 'C' : 'N';
    const char tb = op_a == Op::Adjoint ? 'C' : 'N';
    const Complex one{1.0, 0.0}, zero{0.0, 0.0};
    const Inside inside(lib);
    lib.zgemm_(&ta, &tb, &mm, &nn, &kk, &one, b, &lb, a, &la, &zero, c, &lc, 1, 1);
}

}  // namespace mps::linalg
