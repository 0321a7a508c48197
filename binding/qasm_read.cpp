#include "qasm_bridge.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <variant>

#include "ledger.hpp"
#include "py.hpp"
#include "qasm/parser.hpp"

namespace binding {
namespace {

// The UTF-8 bytes of a str: its own data when it is ASCII (the UTF-8 form of an ASCII str is
// its data, handed out without a copy), else a copy in `copy`.
struct Utf8 {
    std::string_view text;
    ledger::Vector<char> copy;
};

// Characters a slice of a str holds while it is encoded, and the most bytes it may take then:
// the slice (4 bytes a character at most), the encoder's buffer (4 at most) and the UTF-8 form
// the slice keeps (4 at most), with room for the objects' headers.
constexpr Py_ssize_t SLICE = Py_ssize_t{1} << 18;
constexpr uint64_t SLICE_BYTES = 12 * uint64_t{SLICE} + 4096;

// The UTF-8 form of source[start:end] (a borrowed view that `slice` keeps alive).
std::string_view encode_slice(PyObject* source, Py_ssize_t start, Py_ssize_t end, py::Ref& slice) {
    slice = py::Ref::steal(PyUnicode_Substring(source, start, end));
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(slice.get(), &size);
    if (bytes != nullptr) return {bytes, static_cast<std::size_t>(size)};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::Error{};
    // A lone surrogate: reported as encoding the whole str would report it, with positions in
    // the whole str and the run of surrogates that starts there, past the slice if it goes on.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    py::Ref error = py::Ref::steal_or_null(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    Py_ssize_t first = 0;
    Py_ssize_t last = 0;
    py::ensure(error && PyUnicodeEncodeError_GetStart(error.get(), &first) == 0 &&
               PyUnicodeEncodeError_GetEnd(error.get(), &last) == 0);
    py::Ref reason = py::Ref::steal(PyUnicodeEncodeError_GetReason(error.get()));
    first += start;
    last += start;
    const Py_ssize_t length = PyUnicode_GetLength(source);
    if (last == end) {
        while (last < length) {
            const Py_UCS4 c = PyUnicode_ReadChar(source, last);
            if (c < 0xD800 || c > 0xDFFF) break;
            ++last;
        }
    }
    py::Ref whole = py::Ref::steal(PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnnO", "utf-8", source,
                                                         first, last, reason.get()));
    PyErr_SetObject(PyExc_UnicodeEncodeError, whole.get());
    throw py::Error{};
}

// Counted before it is made, under `scope` (opened here only when there is a copy to make), and
// without an uncounted copy of the whole text on the way: a str that is not ASCII is encoded a
// slice at a time, once to learn the size of its UTF-8 form and once to copy it. (Encoding it
// whole would leave a second copy inside the str for its life.)
Utf8 utf8_of(PyObject* source, std::optional<ledger::Scope>& scope) {
    return py::for_argument("source", [&] {
        if (!PyUnicode_Check(source)) py::not_an_instance(source, "str");
        Utf8 result;
        // str.isascii itself: a subclass's own method could say otherwise.
        py::Ref ascii = py::Ref::steal(
            PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "isascii", "O", source));
        if (ascii.get() == Py_True) {
            Py_ssize_t size = 0;
            const char* bytes = PyUnicode_AsUTF8AndSize(source, &size);
            py::ensure(bytes != nullptr);
            result.text = std::string_view(bytes, static_cast<std::size_t>(size));
            return result;
        }
        const Py_ssize_t length = PyUnicode_GetLength(source);
        py::ensure(length >= 0);
        scope.emplace();
        ledger::Reserved slices(SLICE_BYTES);
        std::size_t total = 0;
        for (Py_ssize_t start = 0; start < length; start += SLICE) {
            py::Ref slice;
            total += encode_slice(source, start, std::min(length, start + SLICE), slice).size();
        }
        // Exactly the size learnt: the slices never move the copy.
        result.copy.reserve(total);
        for (Py_ssize_t start = 0; start < length; start += SLICE) {
            py::Ref slice;
            const std::string_view part = encode_slice(source, start, std::min(length, start + SLICE), slice);
            result.copy.insert(result.copy.end(), part.begin(), part.end());
        }
        result.text = std::string_view(result.copy.data(), result.copy.size());
        return result;
    });
}

}  // namespace

// A refused count ends the read with the reader's RuntimeError, not a MemoryError that would
// read as the interpreter's own.
circuit::Circuit read_qasm(PyObject* source) {
    try {
        std::variant<circuit::Circuit, qasm::QasmError> read;
        {
            // An ASCII str is read in place under the reader's own scope; a copy of other text
            // is counted under one that the read's then nests in.
            std::optional<ledger::Scope> copying;
            const Utf8 text = utf8_of(source, copying);
            read = qasm::read(text.text);
        }
        if (auto* failure = std::get_if<qasm::QasmError>(&read)) {
            // The message may quote a name as long as the text: it, the line made of it and
            // the str made of that (four bytes a character at most) are counted while the
            // last two are made, under a scope so that the count can be refused.
            const ledger::Scope scope;
            const std::string& message = failure->message;
            const bool ascii = std::all_of(message.begin(), message.end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            const ledger::Reserved shown((message.size() + 64) * (ascii ? 3 : 6));
            const std::string place = "line " + std::to_string(failure->line) + ", column " +
                                      std::to_string(failure->column) + ": ";
            std::string line;
            line.reserve(place.size() + message.size());
            line += place;
            line += message;
            py::value_error(line);
        }
        return std::get<circuit::Circuit>(std::move(read));
    } catch (const std::bad_alloc&) {
        py::raise(PyExc_RuntimeError, "`from_qasm` ran out of memory reading a program of " +
                                          std::to_string(PyUnicode_GetLength(source)) + " characters");
    }
}

}  // namespace binding
