// Internal errors: a broken invariant, or a request the system does not serve.
// They unwind to the module boundary, which raises them as the panic exception.
// User mistakes never travel this way; they are returned as error values.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

namespace error {

struct InternalError : std::exception {
    std::string message;
    explicit InternalError(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

[[noreturn]] inline void fail(std::string message) { throw InternalError(std::move(message)); }

// "index out of bounds: the len is <len> but the index is <index>"
[[noreturn]] inline void index_out_of_bounds(std::size_t len, std::size_t index) {
    throw InternalError("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                        std::to_string(index));
}

// "assertion failed: <condition>"
[[noreturn]] inline void assertion_failed(const char* condition) {
    throw InternalError(std::string("assertion failed: ") + condition);
}

// A failed equality assertion:
//   assertion `left == right` failed[: message]
//     left: <left>
//    right: <right>
[[noreturn]] inline void equality_failed(const std::string& left, const std::string& right,
                                         const std::string& message = {}) {
    std::string text = "assertion `left == right` failed";
    if (!message.empty()) text += ": " + message;
    text += "\n  left: " + left + "\n right: " + right;
    throw InternalError(std::move(text));
}

// Asserts `ok`; the documented condition text becomes the message.
inline void check(bool ok, const char* condition) {
    if (!ok) assertion_failed(condition);
}

}  // namespace error

