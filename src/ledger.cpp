#include "ledger.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>

#include "system.hpp"

namespace ledger {
namespace {

// No block is larger: sizes stay far from wrapping around when rounded up.
constexpr std::size_t LARGEST_BLOCK = std::size_t{1} << 60;
// Freed blocks kept for reuse: at most this many, and at most these bytes while scopes are live
// (the usual churn of a run on every worker) and when none is (a caller outside any scope).
constexpr std::size_t KEPT_ENTRIES = 256;
constexpr uint64_t KEPT_IN_RUNS = uint64_t{1} << 28;
constexpr uint64_t KEPT_OUTSIDE_RUNS = uint64_t{1} << 26;
// The C library is asked for its free pages as the first scope starts and the last ends once the
// loose bytes reach a 256th of the last allowance read, and at least this. Asking costs a walk
// over the library's free blocks (milliseconds when a million lie scattered) and the faults of
// pages used again, so calls that free little next to the room they have do not ask; what stays
// loose is held by the count and let go before a count that it could make fit is refused.
constexpr uint64_t LOOSE_AT_SCOPE_EDGES = uint64_t{1} << 20;
// And, while no scope is live, as soon as this many are loose.
constexpr uint64_t LOOSE_OUTSIDE_SCOPES = uint64_t{1} << 26;

std::size_t page_size() {
    static const std::size_t size = [] {
        const long s = sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
    }();
    return size;
}

// A small block as the C library holds it: rounded to 16 bytes, with a 16-byte header.
uint64_t small_size(std::size_t bytes) { return block_bytes(bytes); }

// A mapped block: whole pages, rounded up to one of eight classes per doubling, so that a freed
// block serves later allocations of about its size.
std::size_t mapped_size(std::size_t bytes) {
    const std::size_t page = page_size();
    std::size_t pages = (bytes + page - 1) / page;
    if (pages > 8) {
        const std::size_t step = std::size_t{1} << (std::bit_width(pages) - 4);
        pages = (pages + step - 1) / step * step;
    }
    return pages * page;
}

struct Kept {
    void* block = nullptr;
    std::size_t bytes = 0;
    uint64_t resident = 0;  // the bytes of its pages touched when it was kept
};

struct Ledger {
    std::atomic<uint64_t> held{0};   // everything counted
    std::atomic<uint64_t> live{0};   // held less the kept blocks and the loose bytes
    std::atomic<uint64_t> loose{0};  // given back to the C library since it was last trimmed
    std::atomic<uint64_t> loose_trimmed_from{LOOSE_AT_SCOPE_EDGES};  // at the scopes' edges
    std::atomic<uint64_t> limit{UINT64_MAX};
    std::atomic<uint64_t> buffers{0};  // the library's buffers, in `held` until they are let go
    std::atomic<void (*)()> let_go_buffers{nullptr};
    std::atomic<uint64_t> peak{0};     // the most `live` has been since the first live scope began

    std::mutex scopes_mutex;  // guards the fields below it
    uint64_t scopes = 0;
    uint64_t at_start = 0;
    std::optional<uint64_t> allowance_override;

    std::mutex trim_mutex;  // one trim at a time: a second caller waits for the first's pages

    std::mutex kept_mutex;  // guards the kept blocks
    std::array<Kept, KEPT_ENTRIES> kept{};
    std::size_t kept_count = 0;
    uint64_t kept_bytes = 0;
    // The kept blocks' touched pages, found as each block is kept: nothing touches a kept block
    // until it is taken up again, so the figure holds while it stays kept, and a scope that
    // starts reads it without asking the system about every kept page.
    uint64_t kept_resident = 0;
};

Ledger& ledger();

// A fork copies the count but only the thread that forks. Nothing is waited for here: a thread
// inside the library may be freeing blocks while a fork waits for it to leave (mps/linalg.cpp).
// So the child takes only what holds whole: the counts, which are atomic. Its locks are made anew
// (their owner is not the child's thread), the list of kept blocks, which may have been half
// changed, is dropped with its blocks still counted (they stay mapped in the child), and no scope
// of the parent lives on in the child.
//
// Each change of the count moves bytes between two of its atomics in two steps (a count taken,
// then made live; loose bytes trimmed, then no longer held; a block kept, then off the live
// count), and the parent's other threads may be anywhere in theirs: a child forked between the
// steps would hold the bytes twice, or never, for as long as it lives. So the child settles
// `held` as the sum it stands for at rest; a change the fork cut short then counts as not begun
// or as done, whichever of its halves `live`, `loose` and the kept blocks show.
void after_fork_in_child() {
    Ledger& l = ledger();
    new (&l.kept_mutex) std::mutex;
    new (&l.scopes_mutex) std::mutex;
    new (&l.trim_mutex) std::mutex;
    l.kept_count = 0;
    l.held.store(l.live.load() + l.loose.load() + l.kept_bytes);
    l.live.fetch_add(l.kept_bytes);
    l.kept_bytes = 0;
    l.kept_resident = 0;
    l.scopes = 0;
    l.limit.store(UINT64_MAX);
}

// Never destroyed: blocks may be freed by static destructors that run after this one would.
Ledger& ledger() { return system_info::process_wide<Ledger>(nullptr, nullptr, after_fork_in_child); }

void note_peak(Ledger& l, uint64_t now) {
    uint64_t peak = l.peak.load();
    while (now > peak && !l.peak.compare_exchange_weak(peak, now)) {
    }
}

void note_live(Ledger& l, uint64_t bytes) { note_peak(l, l.live.fetch_add(bytes) + bytes); }

// Unmaps kept blocks, the latest kept first, until at most `keep` bytes stay kept; false when
// none was let go.
bool let_go_kept(Ledger& l, uint64_t keep = 0) {
    std::array<Kept, KEPT_ENTRIES> gone;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(l.kept_mutex);
        while (l.kept_count > 0 && l.kept_bytes > keep) {
            gone[count++] = l.kept[--l.kept_count];
            l.kept_bytes -= gone[count - 1].bytes;
            l.kept_resident -= gone[count - 1].resident;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        (void)munmap(gone[i].block, gone[i].bytes);
        l.held.fetch_sub(gone[i].bytes);
    }
    return count > 0;
}

// Asks the C library to give its free pages back to the system, and uncounts the loose bytes
// that were freed before it was asked. False when there were none. They stay loose until the
// library has answered, so that a count refused meanwhile sees that a trim may make it fit.
bool trim_loose(Ledger& l) {
    std::lock_guard<std::mutex> lock(l.trim_mutex);
    const uint64_t gone = l.loose.load();
    if (gone == 0) return false;
    (void)malloc_trim(0);
    // Out of `held` before `loose`: a count that reads the two in between takes them for room
    // twice over and tries again; the other order would let it find them in neither and refuse.
    l.held.fetch_sub(gone);
    l.loose.fetch_sub(gone);
    return true;
}

// Whether `bytes` would fit were the loose bytes uncounted: a refusal that the library's free
// pages cannot change costs no walk over them.
bool loose_could_make_room(const Ledger& l, uint64_t bytes) {
    const uint64_t loose = l.loose.load();
    const uint64_t held = l.held.load();
    const uint64_t limit = l.limit.load();
    return loose > 0 && bytes <= limit && held - std::min(loose, held) <= limit - bytes;
}

// The bytes of a block's pages that the process has touched. Pages that cannot be asked about
// count as untouched: they are no room.
uint64_t touched_bytes(void* block, std::size_t bytes) {
    uint64_t resident = 0;
    const std::size_t page = page_size();
    std::array<unsigned char, 4096> flags;
    auto* at = static_cast<unsigned char*>(block);
    for (std::size_t pages = bytes / page; pages > 0;) {
        const std::size_t n = std::min(pages, flags.size());
        if (mincore(at, n * page, flags.data()) != 0) break;
        for (std::size_t j = 0; j < n; ++j) resident += (flags[j] & 1) ? page : 0;
        at += n * page;
        pages -= n;
    }
    return resident;
}

// What the live scopes may add to the count: the usable share of the memory budget. What the
// machine has available and what the control group leaves are both without the memory the
// process holds, which the count's limit adds apart (what is in use as the scope starts); so
// buffers counted for good that may be untouched, which the process does not hold yet, are
// taken off both first. The kept blocks are let go before a count is refused, so they are room:
// their touched pages, which the process holds, and their mappings under an address-space limit.
uint64_t allowance(Ledger& l) {
    const system_info::MemoryReading reading = system_info::read_memory();
    uint64_t resident = 0, mapped = 0;
    {
        std::lock_guard<std::mutex> lock(l.kept_mutex);
        mapped = l.kept_bytes;
        resident = l.kept_resident;
    }
    const double resident_less_buffers = static_cast<double>(resident) - static_cast<double>(l.buffers.load());
    double room = reading.physical;
    if (reading.machine_available) room = std::min(room, *reading.machine_available + resident_less_buffers);
    if (reading.group_left) room = std::min(room, *reading.group_left + resident_less_buffers);
    if (reading.address_space_left)
        room = std::min(room, *reading.address_space_left + static_cast<double>(mapped));
    room = std::max(room, 0.0) * system_info::USABLE_SHARE;
    return room >= 0x1.0p63 ? uint64_t{1} << 63 : static_cast<uint64_t>(room);
}

// The C library asked for its free pages as a scope starts or ends, once enough is loose.
void trim_at_scope_edge(Ledger& l) {
    if (l.loose.load() >= l.loose_trimmed_from.load()) (void)trim_loose(l);
}

// A fresh mapping of `size` bytes (whole pages), or MAP_FAILED: an address-space limit may be
// filled by kept blocks, which are let go before the system's refusal stands.
void* map_fresh(Ledger& l, std::size_t size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED && let_go_kept(l))
        block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block;
}

std::size_t whole_pages(std::size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

// The mapping of a block counted elsewhere: one of the kept blocks' classes when it may be kept.
std::size_t uncounted_size(std::size_t bytes, FreedBlocks freed) {
    return freed == FreedBlocks::Kept ? mapped_size(bytes) : whole_pages(bytes);
}

bool try_take(Ledger& l, uint64_t bytes) {
    uint64_t now = l.held.load();
    for (;;) {
        const uint64_t limit = l.limit.load();
        if (bytes > limit || now > limit - bytes) return false;
        if (l.held.compare_exchange_weak(now, now + bytes)) return true;
    }
}

// Takes a kept block of exactly `bytes` off the kept ones; null when none is kept. Its bytes
// stay held: the caller moves them to the count that holds the block now.
void* take_kept(Ledger& l, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(l.kept_mutex);
    for (std::size_t i = l.kept_count; i-- > 0;) {
        if (l.kept[i].bytes != bytes) continue;
        void* block = l.kept[i].block;
        l.kept_resident -= l.kept[i].resident;
        l.kept[i] = l.kept[--l.kept_count];
        l.kept_bytes -= bytes;
        return block;
    }
    return nullptr;
}

// A kept block of exactly `bytes`, now live; null when none is kept, or when the live count
// could not take it: a kept block is counted already, but once taken up it is live memory of the
// scopes, which must fit their limit as a new block would.
void* reuse(Ledger& l, std::size_t bytes) {
    uint64_t now = l.live.load();
    do {
        const uint64_t limit = l.limit.load();
        if (bytes > limit || now > limit - bytes) return nullptr;
    } while (!l.live.compare_exchange_weak(now, now + bytes));
    void* block = take_kept(l, bytes);
    if (!block) {
        l.live.fetch_sub(bytes);
        return nullptr;
    }
    note_peak(l, now + bytes);
    return block;
}

// Adds a freed block to the kept ones, its bytes held already; false when they are full.
// `live` says whether its bytes were live, and leave the live count now.
bool add_kept(Ledger& l, void* block, std::size_t bytes, bool live) {
    const uint64_t resident = touched_bytes(block, bytes);
    std::lock_guard<std::mutex> lock(l.kept_mutex);
    const uint64_t most = l.limit.load() == UINT64_MAX ? KEPT_OUTSIDE_RUNS : KEPT_IN_RUNS;
    if (l.kept_count == KEPT_ENTRIES || l.kept_bytes + bytes > most) return false;
    // No longer live before another thread can take it up again.
    if (live) l.live.fetch_sub(bytes);
    l.kept[l.kept_count++] = Kept{block, bytes, resident};
    l.kept_bytes += bytes;
    l.kept_resident += resident;
    return true;
}

bool keep(Ledger& l, void* block, std::size_t bytes) { return add_kept(l, block, bytes, true); }

// A freed block of an array counted elsewhere is kept as a `Vector`'s is, counted from now on as
// kept, when the count has room for it: a circuit read again and again finds its block mapped and
// its pages touched.
bool keep_uncounted(Ledger& l, void* block, std::size_t bytes) {
    if (!try_take(l, bytes)) return false;
    if (add_kept(l, block, bytes, false)) return true;
    l.held.fetch_sub(bytes);
    return false;
}

// The limit a scope that starts now sets: what is in use now plus the allowance read now. Blocks
// kept from earlier scopes stay for reuse; they are let go before a count that would pass the
// limit is refused, so the limit leaves them out. Called with the scopes' lock held.
uint64_t limit_from_now(Ledger& l) {
    const uint64_t add = l.allowance_override ? *l.allowance_override : allowance(l);
    l.loose_trimmed_from.store(std::max(LOOSE_AT_SCOPE_EDGES, add / 256));
    const uint64_t now = l.live.load();
    return now + std::min(add, UINT64_MAX - 1 - now);
}

// Lowered only: each live scope already counted what it holds within the limit it started
// under, and a raised limit could let one take memory that another's touches will fill.
void lower_limit(Ledger& l, uint64_t limit) {
    uint64_t current = l.limit.load();
    while (limit < current && !l.limit.compare_exchange_weak(current, limit)) {
    }
}

}  // namespace

void prepare_for_forks() {
    (void)ledger();
    (void)page_size();
}

uint64_t held() { return ledger().held.load(); }

uint64_t in_use() { return ledger().live.load(); }

uint64_t loose() { return ledger().loose.load(); }

bool take(uint64_t bytes) {
    Ledger& l = ledger();
    bool fits = try_take(l, bytes) || (let_go_kept(l) && try_take(l, bytes));
    // Another thread's trim may be under way (this one then waits for it), and threads that free
    // memory meanwhile make more loose: tried again while the loose bytes could make room, and
    // once more after, as a trim that ended since the last try has left `held` already.
    while (!fits && loose_could_make_room(l, bytes)) {
        (void)trim_loose(l);
        fits = try_take(l, bytes);
    }
    if (!fits && !try_take(l, bytes)) return false;
    note_live(l, bytes);
    return true;
}

void give_back(uint64_t bytes) {
    Ledger& l = ledger();
    l.live.fetch_sub(bytes);
    const uint64_t loose = l.loose.fetch_add(bytes) + bytes;
    // Outside scopes nothing else would ask: a circuit dropped between calls leaves its memory
    // with the library.
    if (loose >= LOOSE_OUTSIDE_SCOPES && l.limit.load() == UINT64_MAX) (void)trim_loose(l);
}

void uncount(uint64_t bytes) {
    Ledger& l = ledger();
    l.held.fetch_sub(bytes);
    l.live.fetch_sub(bytes);
}

bool take_buffer(uint64_t bytes) {
    if (!take(bytes)) return false;
    ledger().buffers.fetch_add(bytes);
    return true;
}

void give_back_buffers(uint64_t bytes) {
    Ledger& l = ledger();
    l.buffers.fetch_sub(bytes);
    uncount(bytes);
    std::lock_guard<std::mutex> lock(l.scopes_mutex);
    if (l.scopes > 0) lower_limit(l, limit_from_now(l));
}

void on_last_scope_end(void (*let_go_buffers)()) { ledger().let_go_buffers.store(let_go_buffers); }

std::optional<uint64_t> room_left() {
    Ledger& l = ledger();
    const uint64_t limit = l.limit.load();
    if (limit == UINT64_MAX) return std::nullopt;
    // Kept blocks are let go before a count is refused: they are room.
    const uint64_t now = l.live.load();
    return now >= limit ? 0 : limit - now;
}

std::optional<uint64_t> limit() {
    const uint64_t limit = ledger().limit.load();
    if (limit == UINT64_MAX) return std::nullopt;
    return limit;
}

double budget_left() {
    const std::optional<uint64_t> room = room_left();
    return room ? static_cast<double>(*room) / system_info::USABLE_SHARE : system_info::memory_budget();
}


Scope::Scope() {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> lock(l.scopes_mutex);
    const bool first = l.scopes++ == 0;
    // Freed between calls and still resident: the room read next would leave it out.
    if (first) trim_at_scope_edge(l);
    const uint64_t limit = limit_from_now(l);
    if (first) {
        l.at_start = l.live.load();
        l.peak.store(l.live.load());
        l.limit.store(limit);
        return;
    }
    lower_limit(l, limit);
}

Scope::~Scope() {
    Ledger& l = ledger();
    {
        std::lock_guard<std::mutex> lock(l.scopes_mutex);
        if (--l.scopes > 0) return;
        l.limit.store(UINT64_MAX);
    }
    // What stays kept serves the next scope's first allocations of its sizes (a run repeated
    // with the same shape), as the C library's own arenas would; it stays counted, and a count
    // that does not fit lets it go first.
    (void)let_go_kept(l, KEPT_OUTSIDE_RUNS);
    // What the call freed to the C library goes back to the system with it.
    trim_at_scope_edge(l);
    // The library's buffers are not kept so: counted in full, they would take their size off
    // the allowance of every later scope, whatever method it runs.
    if (void (*let_go_buffers)() = l.let_go_buffers.load()) let_go_buffers();
}

void* allocate_block(std::size_t bytes) {
    if (bytes > LARGEST_BLOCK) throw std::bad_alloc();
    Ledger& l = ledger();
    if (!MAP_BLOCKS || bytes < MAPPED_FROM) {
        const uint64_t counted = small_size(bytes);
        if (!take(counted)) throw std::bad_alloc();
        void* block = ::operator new(bytes, std::nothrow);
        if (!block) {
            uncount(counted);
            throw std::bad_alloc();
        }
        return block;
    }
    const std::size_t size = mapped_size(bytes);
    if (void* block = reuse(l, size)) return block;
    if (!take(size)) throw std::bad_alloc();
    void* block = map_fresh(l, size);
    if (block == MAP_FAILED) {
        uncount(size);
        throw std::bad_alloc();
    }
    return block;
}

void deallocate_block(void* block, std::size_t bytes) noexcept {
    if (!MAP_BLOCKS || bytes < MAPPED_FROM) {
        ::operator delete(block);
        give_back(small_size(bytes));
        return;
    }
    Ledger& l = ledger();
    const std::size_t size = mapped_size(bytes);
    if (keep(l, block, size)) return;
    (void)munmap(block, size);
    uncount(size);
}

void* allocate_uncounted(std::size_t bytes, FreedBlocks freed) {
    if (bytes > LARGEST_BLOCK) throw std::bad_alloc();
    if (!MAP_BLOCKS || bytes < MAPPED_FROM) return ::operator new(bytes);
    Ledger& l = ledger();
    const std::size_t size = uncounted_size(bytes, freed);
    if (freed == FreedBlocks::Kept) {
        if (void* block = take_kept(l, size)) {
            // Counted elsewhere from now on.
            l.held.fetch_sub(size);
            return block;
        }
    }
    void* block = map_fresh(l, size);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
}

void deallocate_uncounted(void* block, std::size_t bytes, FreedBlocks freed) noexcept {
    if (!MAP_BLOCKS || bytes < MAPPED_FROM) {
        ::operator delete(block);
        return;
    }
    const std::size_t size = uncounted_size(bytes, freed);
    if (freed == FreedBlocks::Kept && keep_uncounted(ledger(), block, size)) return;
    (void)munmap(block, size);
}

// ---- Turns ----------------------------------------------------------------------------------

Turns::Attempt Turns::begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) throw std::bad_alloc();
    ++running_;
    return Attempt{ended_, false};
}

void Turns::end(const Attempt& attempt, Outcome outcome) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        ++ended_;
        if (attempt.retrying) retry_running_ = false;
        if (outcome == Outcome::Failed) failed_ = true;
    }
    changed_.notify_all();
}

bool Turns::retry(Attempt& attempt) {
    std::unique_lock<std::mutex> lock(mutex_);
    --running_;
    ++ended_;
    if (attempt.retrying) retry_running_ = false;
    // Another task holds memory it will give back, or gave some back while this one ran.
    const bool others = running_ > 0 || ended_ != attempt.ended_before + 1;
    if (failed_ || !others) {
        failed_ = true;
        changed_.notify_all();
        return false;
    }
    changed_.notify_all();
    const uint64_t seen = ended_;
    changed_.wait(lock, [&] { return failed_ || (!retry_running_ && (ended_ != seen || running_ == 0)); });
    if (failed_) return false;
    retry_running_ = true;
    ++running_;
    attempt = Attempt{ended_, true};
    return true;
}

}  // namespace ledger

namespace ledger::testing_hooks {

void set_allowance(std::optional<uint64_t> bytes) {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> lock(l.scopes_mutex);
    l.allowance_override = bytes;
}

uint64_t peak() { return ledger().peak.load(); }

uint64_t count_at_start() {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> lock(l.scopes_mutex);
    return l.at_start;
}

}  // namespace ledger::testing_hooks
