// OpenQASM tokens, the lexer, and the one error value every pass of the reader returns.
//
// The reader lexes the whole text before it parses anything, so a lexical error anywhere wins
// over any syntax error. Lines and columns are 1-based; columns count characters (Unicode
// scalar values), not bytes.
#pragma once

#include <cstdint>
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

// Token payloads, in the order of `Kind`'s alternatives.
struct Ident {
    std::string text;
};
struct Number {
    double value;
};
struct Str {
    std::string text;  // without the quotes
};
struct Symbol {
    std::string_view text;  // one of the fixed symbol texts; never owned
};
struct End {};

using Kind = std::variant<Ident, Number, Str, Symbol, End>;

struct Token {
    Kind kind;
    uint64_t line;
    uint64_t column;

    bool is_end() const { return std::holds_alternative<End>(kind); }
    bool is_symbol(std::string_view text) const {
        // Symbol texts are one or two characters; compared by hand, this is the parser's
        // most frequent question.
        const auto* s = std::get_if<Symbol>(&kind);
        return s != nullptr && s->text.size() == text.size() && s->text[0] == text[0] &&
               (text.size() == 1 || s->text[1] == text[1]);
    }
    // The identifier's text, or nullptr for any other kind.
    const std::string* ident() const {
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
