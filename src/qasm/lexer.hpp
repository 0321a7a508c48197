// OpenQASM tokens, the lexer, and the one error value every pass of the reader returns.
//
// The reader lexes the whole text before it parses anything, so a lexical error anywhere wins
// over any syntax error. Lines and columns are 1-based; columns count characters (Unicode
// scalar values), not bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qasm {

// A reader failure at a character or token position. Messages are lower case, without a
// final full stop, with names in backquotes.
struct QasmError {
    uint64_t line = 1;
    uint64_t column = 1;
    std::string message;

    // QasmError { line: 1, column: 2, message: "..." }
    std::string debug() const;
};

// An owned text in 16 bytes: up to 15 bytes inline, longer texts on the heap. Token lists
// hold one token for every byte or two of source, so the token's size sets the lexer's
// memory traffic; a std::string would make every token 56 bytes instead of 32.
class Text {
public:
    Text() noexcept { set_inline_size(0); }
    explicit Text(std::string_view text) { assign(text); }
    Text(const Text& other) { assign(other.view()); }
    Text(Text&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.set_inline_size(0);
    }
    Text& operator=(const Text& other) {
        if (this != &other) {
            Text copy(other);
            swap(copy);
        }
        return *this;
    }
    Text& operator=(Text&& other) noexcept {
        swap(other);
        return *this;
    }
    ~Text() {
        if (on_heap()) delete[] heap_data();
    }

    std::string_view view() const noexcept {
        if (on_heap()) return {heap_data(), heap_size()};
        return {reinterpret_cast<const char*>(bytes_), bytes_[15]};
    }
    std::string str() const { return std::string(view()); }
    friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }

private:
    // Inline: bytes 0..14 hold the text and byte 15 its length (at most 15). On the heap:
    // bytes 0..7 the pointer, 8..14 the length, byte 15 the marker HEAP.
    static constexpr unsigned char HEAP = 0xFF;
    alignas(8) unsigned char bytes_[16];

    bool on_heap() const noexcept { return bytes_[15] == HEAP; }
    void set_inline_size(size_t size) noexcept { bytes_[15] = static_cast<unsigned char>(size); }
    char* heap_data() const noexcept {
        char* data;
        std::memcpy(&data, bytes_, sizeof data);
        return data;
    }
    size_t heap_size() const noexcept {
        uint64_t size = 0;
        std::memcpy(&size, bytes_ + 8, 7);
        return static_cast<size_t>(size);
    }
    void assign(std::string_view text) {
        if (text.size() < 16) {
            std::memcpy(bytes_, text.data(), text.size());
            set_inline_size(text.size());
            return;
        }
        char* data = new char[text.size()];
        std::memcpy(data, text.data(), text.size());
        const uint64_t size = text.size();  // texts beyond 2^56 bytes cannot exist
        std::memcpy(bytes_, &data, sizeof data);
        std::memcpy(bytes_ + 8, &size, 7);
        bytes_[15] = HEAP;
    }
    void swap(Text& other) noexcept {
        unsigned char held[16];
        std::memcpy(held, bytes_, sizeof held);
        std::memcpy(bytes_, other.bytes_, sizeof held);
        std::memcpy(other.bytes_, held, sizeof held);
    }
};

// Token payloads, in the order of `Kind`'s alternatives.
struct Ident {
    Text text;
};
struct Number {
    double value;
};
struct Str {
    Text text;  // without the quotes
};
struct Symbol {
    std::string_view text;  // one of the fixed symbol texts; never owned
};
struct End {};

using Kind = std::variant<Ident, Number, Str, Symbol, End>;

// Lines and columns saturate at 2^32 - 1, which only a text of more than 4 GiB reaches.
struct Token {
    Kind kind;
    uint32_t line;
    uint32_t column;

    Token(Kind k, uint32_t l, uint32_t c) : kind(std::move(k)), line(l), column(c) {}
    template <class Payload>
    Token(std::in_place_type_t<Payload> type, Payload payload, uint32_t l, uint32_t c)
        : kind(type, std::move(payload)), line(l), column(c) {}

    bool is_end() const { return std::holds_alternative<End>(kind); }
    [[gnu::always_inline]] bool is_symbol(std::string_view text) const {
        // Symbol texts are one or two characters; compared by hand, this is the parser's
        // most frequent question.
        const auto* s = std::get_if<Symbol>(&kind);
        return s != nullptr && s->text.size() == text.size() && s->text[0] == text[0] &&
               (text.size() == 1 || s->text[1] == text[1]);
    }
    // The identifier's text, or nullptr for any other kind.
    const Text* ident() const {
        const auto* i = std::get_if<Ident>(&kind);
        return i != nullptr ? &i->text : nullptr;
    }
};

// The whole text as tokens in source order, ending with exactly one End token placed just
// after the last character; or the first lexical error. Bytes that are not valid UTF-8 are
// read as U+FFFD, which starts no token.
std::variant<std::vector<Token>, QasmError> lex(std::string_view source);

// How a token is worded at the end of messages such as "expected a name, found {}":
// `name`, `2.5`, `;`, "text" or "the end of the program".
std::string describe(const Token& token);

// The shortest decimal text that reads back as the same double, never with an exponent:
// 2 for 2.0, 0.0000001 for 1e-7, inf for infinity. Independent of the C locale.
std::string number_text(double value);

}  // namespace qasm
