// OpenQASM tokens, the lexer, the stream of tokens the parser reads, and the one error value
// every pass of the reader returns.
//
// Tokens are lexed as the parser reaches them, a block at a time, and only the last few
// thousand are held; a lexical error anywhere still wins over any syntax error, as if the whole
// text had been lexed first (the reader looks for one in the rest of the text before it reports
// any other failure). Lines and columns are 1-based; columns count characters (Unicode scalar
// values), not bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ledger.hpp"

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

// Token payloads, in the order of `Kind`'s alternatives. Texts are views of the source, which
// outlives every token, so a token is 32 bytes, owns nothing and copies as plain bytes.
struct Ident {
    std::string_view text;
};
struct Number {
    double value;
};
struct Str {
    std::string_view text;  // without the quotes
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
    // The identifier's text (a view of the source), or none for any other kind.
    std::optional<std::string_view> ident() const {
        const auto* i = std::get_if<Ident>(&kind);
        if (i == nullptr) return std::nullopt;
        return i->text;
    }
};

static_assert(std::is_trivially_copyable_v<Token> && sizeof(Token) == 32);

// Where the lexer stands in a text: the byte it reads next, and that byte's line and column.
struct LexPosition {
    size_t offset = 0;
    uint64_t line = 1;
    uint64_t column = 1;
};

// What one call of lex_tokens made: `made` tokens, then either the end of the request or of the
// text (the End token is then the last one made) or a lexical error, before which `made` tokens
// were made.
struct Lexed {
    size_t made = 0;
    std::optional<QasmError> error;
};

// Lexes up to `count` tokens of `source` from `at` into `out` and moves `at` past them. Bytes
// that are not valid UTF-8 are read as U+FFFD, which starts no token. Lexing from a position
// a call left always makes the same tokens again.
Lexed lex_tokens(std::string_view source, LexPosition& at, Token* out, size_t count);

// The whole text as tokens in source order, ending with exactly one End token placed just
// after the last character; or the first lexical error.
std::variant<std::vector<Token>, QasmError> lex(std::string_view source);

// The tokens of a text as the parser reads them, by index from the first token, lexed when they
// are first asked for. Only the last WINDOW tokens lexed are held, in a ring that is refilled a
// block of BLOCK tokens at a time; so a program of any length reads in the same small memory.
//
// A reference to a held token stays valid until the stream lexes a block that takes its place:
// while the parser reads no more than WINDOW - BLOCK tokens past it and goes back to no token
// that has been let go. Going back to such a token lexes again from the start of its block,
// whose lexer position is kept; positions are kept from the start of the current statement on
// (`forget_before`), as far back as the parser ever goes.
//
// A lexical error ends the tokens with an End token where it stands and is kept, to be reported
// by the reader in place of whatever the parser made of the text before it.
class TokenStream {
public:
    static constexpr size_t BLOCK = 1024;
    static constexpr size_t WINDOW = 8 * BLOCK;

    // BLOCK and WINDOW, or less for a short text, unless testing_hooks::set_token_window chose
    // other sizes.
    explicit TokenStream(std::string_view source);
    // `block` and `window`: powers of two, the window at least twice the block.
    TokenStream(std::string_view source, size_t block, size_t window);

    // The token at `index`; the End token for any index past it.
    [[gnu::always_inline]] const Token& operator[](size_t index) {
        if (index - first_ < end_ - first_) [[likely]] return ring_[index & mask_];
        return fetch(index);
    }

    // The parser never goes back before `index` again: the lexer positions kept for going back
    // before it are let go.
    void forget_before(size_t index);

    // The first lexical error in the text: the one the tokens ended at, or else the first one
    // found by lexing the rest of the text; none if the text has none. The stream's tokens are
    // let go: this is the last question a reader asks.
    std::optional<QasmError> lexical_error();

private:
    const Token& fetch(size_t index);
    void lex_block();

    std::string_view source_;
    size_t block_;
    size_t mask_;  // the ring's size - 1
    // Token i is held at ring_[i & mask_] while first_ <= i < end_.
    ledger::Vector<Token> ring_;
    size_t first_ = 0;
    size_t end_ = 0;
    LexPosition next_;  // where token end_ starts
    // block_starts_[k]: where token (first_block_ + k) * block_ starts.
    ledger::Vector<LexPosition> block_starts_;
    size_t first_block_ = 0;
    size_t end_index_ = SIZE_MAX;  // the End token's index, once lexed
    LexPosition furthest_;         // just past the furthest token lexed so far
    std::optional<QasmError> error_;
};

// How a token is worded at the end of messages such as "expected a name, found {}":
// `name`, `2.5`, `;`, "text" or "the end of the program".
std::string describe(const Token& token);

// A message joined from its parts at its exact size, counted in the ledger while it is made:
// a part may quote a name or a literal as long as the text (std::bad_alloc when refused).
std::string message_of(std::initializer_list<std::string_view> parts);
// `lead` followed by the token as describe() words it, made as message_of makes it.
std::string found(std::string_view lead, const Token& token);

// The shortest decimal text that reads back as the same double, never with an exponent:
// 2 for 2.0, 0.0000001 for 1e-7, inf for infinity. Independent of the C locale.
std::string number_text(double value);

}  // namespace qasm

namespace qasm::testing_hooks {
// Token streams made from now on lex `block` tokens at a time into a ring of `window` (none:
// the usual sizes), so that tests can make every reference to a token expire as early as
// the parser allows.
void set_token_window(std::optional<std::pair<size_t, size_t>> block_and_window);
}  // namespace qasm::testing_hooks
