// The binding layer: a small toolkit over CPython's limited C API (3.11 stable ABI) that the
// module's classes and functions are written with.
//
// Failure inside the layer is a C++ exception. `py::Error` means "a Python exception is set";
// internal errors, refused allocations and every other C++ exception are turned into Python
// exceptions once, by `py::boundary`, at the entry point the interpreter called. No C++
// exception ever crosses into the interpreter.
#pragma once

#ifndef Py_LIMITED_API
#error "the extension module is built against the stable ABI only"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix.hpp"

namespace py {

// Thrown after a Python exception has been set; unwinds to `boundary`.
struct Error {};

// Throws Error when `ok` is false (a Python call reported failure).
inline void ensure(bool ok) {
    if (!ok) throw Error{};
}

// A new, zeroed instance of a heap type built from a spec (`type` may be null when building the
// type failed); the caller constructs its C++ fields in place.
inline PyObject* allocate(PyTypeObject* type) {
    ensure(type != nullptr);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = alloc(type, 0);
    ensure(object != nullptr);
    return object;
}

// An owned reference.
class Ref {
public:
    Ref() = default;
    // Takes over `object`; a null pointer means the call that produced it failed.
    static Ref steal(PyObject* object) {
        if (object == nullptr) throw Error{};
        return Ref(object);
    }
    // Takes over `object`, which may be null (absent, no error).
    static Ref steal_or_null(PyObject* object) { return Ref(object); }
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// Sets `type` with `message` and throws Error.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// A ValueError whose argument is a copy of the message text.
[[noreturn]] void value_error(const std::string& message);

// The exception type that internal errors become: derived from BaseException, so an
// `except Exception` in user code does not swallow a broken invariant. Created once.
PyObject* panic_type();

// Attaches "while processing '<name>'" to the pending exception (via its add_note method).
void add_argument_note(const char* name);

// Runs `body` with the pending exception annotated with the argument name on failure.
template <class F>
auto for_argument(const char* name, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const Error&) {
        add_argument_note(name);
        throw;
    }
}

// Converts the exception in flight into a pending Python exception. Call only from a catch
// block (it rethrows to inspect the exception).
void translate_current_exception() noexcept;

// Calls `body` and turns every C++ exception into a pending Python exception; returns
// `failure` in that case. Every entry point the interpreter calls goes through here.
//
// The one thing let through is the unwinding that ends a thread (abi::__forced_unwind): the
// interpreter ends a daemon thread that comes back to it while it finalizes by unwinding the
// thread's stack, and stopping that unwinding anywhere would end the process instead.
template <class R, class F>
R boundary(R failure, F&& body) {
    try {
        return body();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        translate_current_exception();
        return failure;
    }
}

// Releases the interpreter lock for its lifetime; re-acquires it on every way out,
// exceptions included, before anything can touch a Python object. Re-acquiring it may end the
// thread (see `boundary`), so the destructor lets that unwinding pass.
class AllowThreads {
public:
    AllowThreads() : state_(PyEval_SaveThread()) {}
    ~AllowThreads() noexcept(false) { PyEval_RestoreThread(state_); }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* state_;
};

// Per-object borrow state: in the low 40 bits 0 free, n > 0 shared by n readers, WRITER held by
// one writer; in the bits above them the fork generation the count belongs to
// (system_info::fork_generation). A count copied into a child of a fork belongs to threads the
// child does not have, so there it reads as free. Changed with compare-and-swap, since a run
// reads its circuit with the interpreter lock released.
struct BorrowFlag {
    static constexpr int COUNT_BITS = 40;
    static constexpr uint64_t COUNT_MASK = (uint64_t{1} << COUNT_BITS) - 1;
    static constexpr uint64_t WRITER = COUNT_MASK;
    std::atomic<uint64_t> state{0};
};

// A shared borrow: refused with RuntimeError "Already mutably borrowed" while a writer holds it.
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag);
    ~SharedBorrow();
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag* flag_;
    uint64_t generation_;  // the high bits it was counted under
};

// An exclusive borrow: refused with RuntimeError "Already borrowed" while any borrow is held.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag);
    ~ExclusiveBorrow();
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag* flag_;
    uint64_t generation_;
};

// ---- Argument binding (fast-call convention with keywords) ----

// The parameters of one callable; all are positional-or-keyword, the first `required` must be
// given. `display` names the callable in the binding errors, as "h" or "Circuit".
struct Signature {
    const char* display;
    std::span<const char* const> names;
    std::size_t required;
};

// Binds fast-call arguments to the parameters: out[i] is a borrowed reference to the value of
// parameter i, or null when it was not given. Missing, surplus, repeated and unknown arguments
// raise Python's usual TypeErrors.
void bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out);
// The same for a tuple of positional arguments and an optional dict of keywords.
void bind(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- Conversions; each failure carries the argument-name note ----

// An int (bool and subclasses included) or an object with __index__, in [0, 2^64).
uint64_t u64_of(PyObject* value);
uint64_t to_u64(PyObject* value, const char* name);
// Python's float conversion: float, int, __float__ or __index__; NaN and infinities accepted.
double f64_of(PyObject* value);
double to_f64(PyObject* value, const char* name);
// A str or a subclass of it, as UTF-8 text.
std::string to_text(PyObject* value, const char* name);
// An int, float, complex, or anything with __complex__, __float__ or __index__.
matrix::Complex to_complex(PyObject* value);

// "'<type>' object is not an instance of '<expected>'" ("'None' is not ..." for None).
[[noreturn]] void not_an_instance(PyObject* value, const char* expected);

// The items of a sequence, each converted by `item`. A str is refused (a str is a sequence of
// characters, never a list of numbers), as is anything that is not a sequence. No note is
// attached here, so nested sequences (matrix rows) report their argument once.
template <class T, class Item>
std::vector<T> sequence_items(PyObject* value, Item&& item) {
    if (PyUnicode_Check(value)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(value)) not_an_instance(value, "Sequence");
    std::vector<T> items;
    Py_ssize_t length = PySequence_Size(value);
    if (length < 0) {
        PyErr_Clear();  // the length only sizes the reservation
    } else {
        items.reserve(static_cast<std::size_t>(length));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    while (Ref element = Ref::steal_or_null(PyIter_Next(iterator.get()))) {
        items.push_back(item(element.get()));
    }
    ensure(!PyErr_Occurred());
    return items;
}

// A sequence argument: its items converted by `item`, any failure noted with the argument.
template <class T, class Item>
std::vector<T> to_vector(PyObject* value, const char* name, Item&& item) {
    return for_argument(name, [&] { return sequence_items<T>(value, item); });
}

// ---- Object helpers ----

inline Ref new_str(std::string_view text) {
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
inline Ref new_u64(uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }
inline Ref new_f64(double value) { return Ref::steal(PyFloat_FromDouble(value)); }
inline PyObject* none() { return Py_NewRef(Py_None); }

// The type's short name ("int", "set"), for messages.
std::string type_name(PyObject* value);

}  // namespace py
