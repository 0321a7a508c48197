// The module's counts in the process's memory ledger (src/ledger.hpp): what grows with a caller's
// input is counted before it is touched, whether it stays (a circuit's record), lives for one call
// (a converted list, a check's work rows) or is handed to Python (lists, tuples, strings).
//
// Inside a control group an untouched page costs nothing and a touched one past the limit ends the
// process, so each count comes before the memory is written; a count the ledger refuses becomes
// RuntimeError "<what> ... in the N bytes of memory available", N the memory budget, and what was
// counted for the call is given back as its counts unwind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ledger.hpp"
#include "py.hpp"

namespace binding {

// The counts of one call. Outside a scope the ledger refuses nothing, and opening one reads the
// memory budget from the control group's files (some 50 microseconds, hundreds of gate methods'
// time). So a count below a mebibyte is taken without a scope, unless it brings what is counted
// without one (by any call, less what such counts gave back) to 16 MiB; that count, and any larger
// one, opens a scope, where it can be refused. The scope then lasts as long as the Counting, for
// the call's later counts. At most 16 MiB are ever counted unchecked.
class Counting {
public:
    // Counts `count` up to `bytes`; std::bad_alloc when the ledger refuses.
    void grow(ledger::Reserved& count, uint64_t bytes);
    // Gives back what `count` holds beyond `bytes`: what is counted unchecked shrinks with it, so
    // circuits made and dropped by the thousand open no scope.
    static void shrink(ledger::Reserved& count, uint64_t bytes) {
        if (bytes < count.bytes()) give_back(count, bytes);
    }

private:
    static void give_back(ledger::Reserved& count, uint64_t bytes);

    std::optional<ledger::Scope> scope_;
};

// A count of a call's own memory (a converted list, a check's work rows, objects on their way to
// Python), given back when the call ends.
struct CallMemory {
    ledger::Reserved count;
    CallMemory() = default;
    CallMemory(const CallMemory&) = delete;
    CallMemory& operator=(const CallMemory&) = delete;
    ~CallMemory() { Counting::shrink(count, 0); }
};

// RuntimeError "<what> in the N bytes of memory available", N the memory budget; `what` ends in
// its verb ("a barrier on 5 qubits does not fit").
[[noreturn]] void does_not_fit(const std::string& what);

// What a Python str of `length` ASCII characters takes: its header, the characters and the
// terminating zero, as a block of the C library (for the longest header of CPython 3.11 on).
inline uint64_t str_bytes(uint64_t length) { return ledger::block_bytes(length + 64); }

// Blocks of a call's own vectors below this size are not counted: a call holds a few of them, for
// as long as it runs, and counting each would cost a gate method a good part of its time.
inline constexpr std::size_t SMALL_BLOCK = 4096;

inline uint64_t counted_block(std::size_t bytes) { return bytes < SMALL_BLOCK ? 0 : ledger::block_bytes(bytes); }

// Grows the capacity of `items` to `capacity`, counted in `count`, which counts its block now (if
// it is not a small one): both blocks while the items move, then the larger one alone.
template <class T>
void reserve_counted(std::vector<T>& items, std::size_t capacity, ledger::Reserved& count, Counting& counting) {
    const std::size_t old = items.capacity();
    if (capacity <= old) return;
    if (capacity > items.max_size()) throw std::bad_alloc();
    const uint64_t new_bytes = counted_block(capacity * sizeof(T));
    if (new_bytes == 0) {
        items.reserve(capacity);
        return;
    }
    const uint64_t before = count.bytes();
    const uint64_t old_bytes = counted_block(old * sizeof(T));
    counting.grow(count, before + new_bytes);
    items.reserve(capacity);
    Counting::shrink(count, before + new_bytes - old_bytes);
}

// The items of a sequence, converted by `item`, after those `items` holds, with every growth of
// `items` counted in `count` (which counts its block now). The same TypeErrors as
// py::sequence_items; a list that does not fit is RuntimeError "the N items of `name` do not fit
// ...", N the length the sequence gives or the items seen, whichever is more.
template <class T, class Item>
void append_items(PyObject* value, std::vector<T>& items, ledger::Reserved& count, Counting& counting,
                  const char* name, Item&& item) {
    if (PyUnicode_Check(value)) py::raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(value)) py::not_an_instance(value, "Sequence");
    const std::size_t start = items.size();
    Py_ssize_t length = PySequence_Size(value);
    if (length < 0) {
        PyErr_Clear();  // the length only sizes the first block
        length = 0;
    }
    auto grow_to = [&](std::size_t capacity) {
        try {
            reserve_counted(items, capacity, count, counting);
        } catch (const std::bad_alloc&) {
            const std::size_t seen = std::max(items.size() - start + 1, static_cast<std::size_t>(length));
            does_not_fit("the " + std::to_string(seen) + " items of `" + name + "` do not fit");
        }
    };
    const std::size_t declared = static_cast<std::size_t>(length);
    if (declared < SMALL_BLOCK / sizeof(T) && start + declared < SMALL_BLOCK / sizeof(T)) {
        items.reserve(start + declared);  // a short list, as every gate's: nothing to count
    } else {
        // A length past what any vector can hold asks for more than max_size, which is refused.
        grow_to(declared > items.max_size() - start ? SIZE_MAX : start + declared);
    }
    py::Ref iterator = py::Ref::steal(PyObject_GetIter(value));
    while (py::Ref element = py::Ref::steal_or_null(PyIter_Next(iterator.get()))) {
        T converted = item(element.get());
        if (items.size() == items.capacity()) [[unlikely]]
            grow_to(std::max<std::size_t>(2 * items.size(), 4));
        items.push_back(std::move(converted));
    }
    py::ensure(!PyErr_Occurred());
}

}  // namespace binding
