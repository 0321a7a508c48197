/*
 * Implements the toolkit declared in py.hpp: Python exceptions raised from C++ messages, the
 * translation of C++ exceptions at `boundary`, fork-aware borrow flags, argument binding for both
 * calling conventions, and conversions to integers, floats, text and complex numbers. Each failure
 * sets a Python exception and throws `Error`. `for_argument` catches that `Error` on the way out
 * to add the argument's note and rethrows it. `translate_current_exception` then turns whatever
 * reaches the entry point into the pending exception. The binding errors copy the interpreter's
 * own TypeError wording.
 */
#include "py.hpp"

#include <new>
#include <stdexcept>

#include "error.hpp"
#include "system.hpp"

namespace py {

namespace {

// Sets `type` with `message`; bytes that are not UTF-8 (an operating-system text, say) are
// replaced rather than losing the exception.
void set_error(PyObject* type, const std::string& message) {
    // The "replace" handler turns each invalid byte into U+FFFD, so decoding fails only when
    // memory runs out.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return;  // the decoding failure (a MemoryError) stays pending
    // PyErr_SetObject keeps its own reference to the text, so the local reference is dropped next.
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    // `Error` is thrown even when decoding failed, because a MemoryError is then pending for
    // `boundary` to report.
    set_error(type, message);
    throw Error{};
}

[[noreturn]] void value_error(const std::string& message) { raise(PyExc_ValueError, message); }

PyObject* panic_type() {
    // Only touched with the interpreter lock held, so a plain static is race-free.
    static PyObject* type = nullptr;
    // When creating the type fails, this returns null with that failure pending, and the next call
    // tries again; callers check for null.
    if (type == nullptr) {
        // The dotted name sets the type's module to "tarmil.simulator" and its name to
        // "InternalError".
        type = PyErr_NewExceptionWithDoc(
            "tarmil.simulator.InternalError",
            "A broken invariant inside the simulator, or a request it does not serve.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void add_argument_note(const char* name) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching takes ownership of all three objects and clears the indicator; with nothing pending
    // there is nothing to annotate.
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    // Normalizing makes `value` an exception instance, which has the add_note method (3.11 on).
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        // The traceback is also stored on the instance, so it goes along with the value.
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        std::string note = std::string("while processing '") + name + "'";
        PyObject* result = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        // A note that cannot be attached must not replace the argument's own error.
        if (result == nullptr) PyErr_Clear();
        Py_XDECREF(result);
    }
    // Restoring hands the three references back, so the original error stays pending, now carrying
    // the note.
    PyErr_Restore(type, value, traceback);
}

void translate_current_exception() noexcept {
    try {
        // Rethrowing the exception in flight lets the catch clauses sort it by type; nothing
        // leaves this function.
        throw;
    } catch (const Error&) {
        // An `Error` thrown with no exception pending would make the interpreter fail the call, so
        // it becomes this SystemError instead.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
    } catch (const error::InternalError& e) {
        // If the type cannot be made, the failure to create it stays pending in place of the
        // message.
        PyObject* type = panic_type();
        if (type != nullptr) set_error(type, e.message);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked for more elements than it can ever hold: a refused allocation.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyObject* type = panic_type();
        if (type != nullptr) set_error(type, e.what());
    } catch (...) {
        PyObject* type = panic_type();
        if (type != nullptr) PyErr_SetString(type, "unknown internal error");
    }
}

namespace {

// The current fork generation in a borrow state's high bits.
uint64_t generation_bits() { return system_info::fork_generation() << BorrowFlag::COUNT_BITS; }

// The count of `state` as the current generation sees it.
uint64_t count_now(uint64_t state, uint64_t generation) {
    // Example: under generation g, a state of (g << 40) | 3 counts 3 readers; a state left by an
    // earlier generation counts 0 and reads as free.
    return (state & ~BorrowFlag::COUNT_MASK) == generation ? state & BorrowFlag::COUNT_MASK : 0;
}

}  // namespace

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(&flag), generation_(generation_bits()) {
    uint64_t current = flag.state.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t count = count_now(current, generation_);
        if (count == BorrowFlag::WRITER) raise(PyExc_RuntimeError, "Already mutably borrowed");
        // A failed exchange reloads `current`, and the loop computes the count again. On success
        // the state is written under the current generation, so a count left from before a fork
        // restarts at 1.
        if (flag.state.compare_exchange_weak(current, generation_ | (count + 1), std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            return;
        }
    }
}

SharedBorrow::~SharedBorrow() {
    // A borrow counted before a fork is no part of the child's count.
    uint64_t current = flag_->state.load(std::memory_order_relaxed);
    // This decrements only while the state still carries the generation the borrow was counted
    // under. If a fork re-based the state, the loop leaves it alone.
    while (count_now(current, generation_) > 0 &&
           !flag_->state.compare_exchange_weak(current, current - 1, std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag), generation_(generation_bits()) {
    uint64_t current = flag.state.load(std::memory_order_relaxed);
    for (;;) {
        // A count left from before a fork reads as 0 here, so a writer in the child can take the
        // flag over.
        if (count_now(current, generation_) != 0) raise(PyExc_RuntimeError, "Already borrowed");
        if (flag.state.compare_exchange_weak(current, generation_ | BorrowFlag::WRITER, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            return;
        }
    }
}

ExclusiveBorrow::~ExclusiveBorrow() {
    uint64_t current = flag_->state.load(std::memory_order_relaxed);
    // Only a writer flag of the same generation is reset, to a count of 0 under that generation.
    while (count_now(current, generation_) == BorrowFlag::WRITER &&
           !flag_->state.compare_exchange_weak(current, generation_, std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
}

// ---- Argument binding ----

namespace {

// Trace for three names: at i=1 this adds "," and " " to give "'a', 'b'"; at i=2 it adds "," and "
// and " to give "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- the interpreter's own phrasing.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() > 2) text += ",";
            text += i + 1 == names.size() ? " and " : " ";
        }
        text += "'";
        text += names[i];
        text += "'";
    }
    return text;
}

[[noreturn]] void too_many_positional(const Signature& s, std::size_t given) {
    std::string text = std::string(s.display) + "() takes ";
    std::size_t most = s.names.size();
    // Example: 3 names, 1 required and 4 given gives "f() takes from 1 to 3 positional arguments
    // but 4 were given".
    if (s.required < most) {
        text += "from " + std::to_string(s.required) + " to " + std::to_string(most) +
                " positional arguments";
    } else {
        text += std::to_string(most) + (most == 1 ? " positional argument" : " positional arguments");
    }
    text += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
    raise(PyExc_TypeError, text);
}

// Places one keyword argument; `key` is the keyword's name object.
void place_keyword(const Signature& s, PyObject* key, PyObject* value, PyObject** out) {
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, std::string(s.display) + "() keywords must be strings");
    Py_ssize_t size = 0;
    // A string that cannot be encoded to UTF-8 (a lone surrogate) leaves its error pending.
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    ensure(text != nullptr);
    std::string_view key_text(text, static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < s.names.size(); ++i) {
        if (key_text == s.names[i]) {
            // The slot was already filled, either by a positional argument or by an earlier
            // keyword.
            if (out[i] != nullptr) {
                raise(PyExc_TypeError, std::string(s.display) + "() got multiple values for argument '" +
                                           s.names[i] + "'");
            }
            out[i] = value;
            return;
        }
    }
    raise(PyExc_TypeError, std::string(s.display) + "() got an unexpected keyword argument '" +
                               std::string(key_text) + "'");
}

void check_required(const Signature& s, PyObject** out) {
    std::vector<const char*> missing;
    // Only the first `required` parameters are checked. Example: both of 2 required absent gives
    // "missing 2 required positional arguments: 'a' and 'b'".
    for (std::size_t i = 0; i < s.required; ++i) {
        if (out[i] == nullptr) missing.push_back(s.names[i]);
    }
    if (missing.empty()) return;
    raise(PyExc_TypeError, std::string(s.display) + "() missing " + std::to_string(missing.size()) +
                               " required positional argument" + (missing.size() == 1 ? "" : "s") +
                               ": " + quoted_list(missing));
}

}  // namespace

void bind(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out) {
    // Clearing every slot first is what lets `place_keyword` and `check_required` read null as
    // "not given".
    for (std::size_t i = 0; i < s.names.size(); ++i) out[i] = nullptr;
    std::size_t positional = static_cast<std::size_t>(nargs);
    // Surplus arguments are refused before copying, so `out` is never written past `names.size()`.
    if (positional > s.names.size()) too_many_positional(s, positional);
    for (std::size_t i = 0; i < positional; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t count = PyTuple_Size(kwnames);
        ensure(count >= 0);
        for (Py_ssize_t k = 0; k < count; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);
            ensure(key != nullptr);
            // In the fast-call convention the keyword values follow the positional ones, so the
            // value for `kwnames[k]` is `args[nargs + k]`.
            place_keyword(s, key, args[nargs + k], out);
        }
    }
    check_required(s, out);
}

void bind(const Signature& s, PyObject* args, PyObject* kwargs, PyObject** out) {
    for (std::size_t i = 0; i < s.names.size(); ++i) out[i] = nullptr;
    Py_ssize_t count = PyTuple_Size(args);
    ensure(count >= 0);
    std::size_t positional = static_cast<std::size_t>(count);
    if (positional > s.names.size()) too_many_positional(s, positional);
    for (std::size_t i = 0; i < positional; ++i) {
        out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
        ensure(out[i] != nullptr);
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) place_keyword(s, key, value, out);
    }
    check_required(s, out);
}

// ---- Conversions ----

std::string type_name(PyObject* value) {
    // If the name cannot be read, "?" is used, so building an error message never raises a second
    // error.
    Ref name = Ref::steal_or_null(PyType_GetName(Py_TYPE(value)));
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(text, static_cast<std::size_t>(size));
}

[[noreturn]] void not_an_instance(PyObject* value, const char* expected) {
    if (value == Py_None) raise(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'");
    raise(PyExc_TypeError, "'" + type_name(value) + "' object is not an instance of '" + expected + "'");
}

uint64_t u64_of(PyObject* value) {
    if (PyLong_Check(value)) {
        // Negative values and values of 2^64 or more raise OverflowError here.
        unsigned long long n = PyLong_AsUnsignedLongLong(value);
        // -1 cast to unsigned is also 2^64 - 1, a valid result, so only a pending error marks
        // failure.
        if (n == static_cast<unsigned long long>(-1)) ensure(!PyErr_Occurred());
        return n;
    }
    // Any other object goes through __index__, which raises TypeError when the type has none.
    Ref index = Ref::steal(PyNumber_Index(value));
    unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
    if (n == static_cast<unsigned long long>(-1)) ensure(!PyErr_Occurred());
    return n;
}

double f64_of(PyObject* value) {
    double x = PyFloat_AsDouble(value);
    // -1.0 is an ordinary float as well, so the same pending-error check tells failure apart.
    if (x == -1.0) ensure(!PyErr_Occurred());
    return x;
}

uint64_t to_u64(PyObject* value, const char* name) {
    return for_argument(name, [&] { return u64_of(value); });
}

double to_f64(PyObject* value, const char* name) {
    return for_argument(name, [&] { return f64_of(value); });
}

std::string to_text(PyObject* value, const char* name) {
    return for_argument(name, [&] {
        if (!PyUnicode_Check(value)) not_an_instance(value, "str");
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        ensure(text != nullptr);
        return std::string(text, static_cast<std::size_t>(size));
    });
}

matrix::Complex to_complex(PyObject* value) {
    if (PyComplex_Check(value)) return {PyComplex_RealAsDouble(value), PyComplex_ImagAsDouble(value)};
    // __complex__ is looked up on the type, as the interpreter does for special methods.
    Ref converted;
    // The method is looked up on the type, so it comes back unbound and `value` is passed to it as
    // self.
    Ref method = Ref::steal_or_null(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                                           "__complex__"));
    if (method) {
        converted = Ref::steal(PyObject_CallFunctionObjArgs(method.get(), value, nullptr));
    } else {
        // Only a missing attribute falls through to the float conversion; any other error
        // propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error{};
        PyErr_Clear();
        converted = Ref::borrow(value);
    }
    PyObject* number = converted.get();
    if (PyComplex_Check(number)) return {PyComplex_RealAsDouble(number), PyComplex_ImagAsDouble(number)};
    // A result that is not complex goes through the float conversion (float, __float__,
    // __index__), with an imaginary part of zero.
    return {f64_of(number), 0.0};
}

}  // namespace py
