#include "qasm/lexer.hpp"

#include <immintrin.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "error.hpp"

namespace qasm {

namespace {

// One character of UTF-8 text starting at byte i: the character and its length in bytes. An
// invalid or truncated sequence is read as U+FFFD, one byte long.
struct Decoded {
    char32_t c;
    unsigned length;
};

Decoded decode_at(std::string_view text, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    const unsigned char b = p[i];
    if (b < 0x80) return {b, 1};
    unsigned length = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
        length = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, c = b & 0x07, min = 0x10000;
    }
    bool ok = length != 0 && i + length <= n;
    for (unsigned k = 1; ok && k < length; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) ok = false;
        else c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) return {0xFFFD, 1};
    return {c, length};
}

bool is_whitespace(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_ident_start(char32_t c) { return c == U'_' || is_letter(c); }

bool is_ident_continue(char32_t c) {
    if (c < 0x80) return c == U'_' || is_ascii_digit(c) || is_letter(c);
    const auto x = static_cast<UChar32>(c);
    return u_isUAlphabetic(x) || u_getIntPropertyValue(x, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

constexpr std::array<std::string_view, 24> SINGLE_SYMBOLS = {
    "!", "$", "%", "&", "(", ")", "*", "+", ",", "-", "/", ":",
    ";", "<", "=", ">", "@", "[", "]", "^", "{", "|", "}", "~",
};
constexpr std::array<std::string_view, 3> DOUBLE_SYMBOLS = {"->", "**", "=="};

// For each ASCII byte, its position in SINGLE_SYMBOLS, or -1: one load instead of a search.
constexpr std::array<int8_t, 128> SYMBOL_INDEX = [] {
    std::array<int8_t, 128> index{};
    for (auto& i : index) i = -1;
    for (size_t k = 0; k < SINGLE_SYMBOLS.size(); ++k)
        index[static_cast<unsigned char>(SINGLE_SYMBOLS[k][0])] = static_cast<int8_t>(k);
    return index;
}();

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Reads a decimal literal (digits, at most one point, optional exponent) as the correctly
// rounded double. Beyond the double range it gives infinity, below it zero. The C locale of
// the process plays no part.
double decimal_value(std::string_view text) {
    double value = 0.0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc()) return value;
    // Out of range: let the C library say which way, under a fixed "C" locale so that a
    // caller's LC_NUMERIC cannot change how the point is read. (The literal may be as long as
    // the text, so its terminated copy is counted.)
    ledger::Vector<char> terminated;
    terminated.reserve(text.size() + 1);  // one block: a copy grown by push_back would be held twice
    terminated.assign(text.begin(), text.end());
    terminated.push_back('\0');
    locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    errno = 0;
    value = strtod_l(terminated.data(), nullptr, c_locale);
    freelocale(c_locale);
    return value;
}

// The leading run of digits, full stops and underscores among 32 bytes: its length (32 when
// it fills them), the full stops in it, and whether it holds an underscore.
struct RunOfDigits {
    unsigned length;
    unsigned points;
    bool underscores;
};

RunOfDigits run_of_digits(const char* at) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    // '0'..'9' exactly when the bytes minus '0', taken unsigned, are at most 9.
    const __m256i offset = _mm256_sub_epi8(bytes, _mm256_set1_epi8('0'));
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, _mm256_set1_epi8(9)), offset);
    const __m256i point = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('.'));
    const __m256i underscore = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('_'));
    const auto in_run = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(digit, point), underscore)));
    const auto length = static_cast<unsigned>(std::countr_one(in_run));
    const uint32_t run = length == 32 ? ~uint32_t{0} : (uint32_t{1} << length) - 1;
    const auto points = static_cast<uint32_t>(_mm256_movemask_epi8(point)) & run;
    const auto underscores = static_cast<uint32_t>(_mm256_movemask_epi8(underscore)) & run;
    return {length, static_cast<unsigned>(std::popcount(points)), underscores != 0};
}

uint32_t position(uint64_t value) {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

}  // namespace

std::string QasmError::debug() const {
    std::string text = "QasmError { line: " + std::to_string(line) +
                       ", column: " + std::to_string(column) + ", message: \"";
    for (const char ch : message) {
        switch (ch) {
            case '"': text += "\\\""; break;
            case '\\': text += "\\\\"; break;
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '\t': text += "\\t"; break;
            case '\0': text += "\\0"; break;
            default:
                if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
                    static constexpr char HEX[] = "0123456789abcdef";
                    const auto u = static_cast<unsigned char>(ch);
                    text += "\\u{";
                    if (u >= 16) text += HEX[u >> 4];
                    text += HEX[u & 15];
                    text += "}";
                } else {
                    text += ch;
                }
        }
    }
    text += "\" }";
    return text;
}

std::string number_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest round-trip digits come in scientific form ("d.ddde+XX"); they are then
    // laid out without an exponent, padding with zeros, so 1e23 prints as a 1 and 23 zeros.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   std::chars_format::scientific);
    std::string_view text(buffer, static_cast<size_t>(end - buffer));
    std::string out;
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const size_t e = text.find('e');
    std::string digits;
    for (const char ch : text.substr(0, e))
        if (ch != '.') digits.push_back(ch);
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    if (digits == "0") return out + "0";
    // The value is 0.d1d2d3... times 10^(exponent + 1).
    const int point = exponent + 1;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    }
    return out;
}

std::string message_of(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    const ledger::Reserved counted(size + 32);
    std::string text;
    text.reserve(size);
    for (const std::string_view part : parts) text += part;
    return text;
}

std::string found(std::string_view lead, const Token& token) {
    return std::visit(
        [&](const auto& kind) -> std::string {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, Ident>) return message_of({lead, "`", kind.text, "`"});
            else if constexpr (std::is_same_v<K, Number>) return message_of({lead, "`", number_text(kind.value), "`"});
            else if constexpr (std::is_same_v<K, Str>) return message_of({lead, "\"", kind.text, "\""});
            else if constexpr (std::is_same_v<K, Symbol>) return message_of({lead, "`", kind.text, "`"});
            else return message_of({lead, "the end of the program"});
        },
        token.kind);
}

std::string describe(const Token& token) { return found("", token); }

// Works on the bytes of the text directly, decoding only non-ASCII characters where they
// occur: columns count characters, and no second copy of the text is made.
Lexed lex_tokens(std::string_view source, LexPosition& at, Token* out, size_t count) {
    const size_t n = source.size();
    const char* bytes = source.data();
    uint64_t line = at.line;
    uint64_t column = at.column;
    size_t i = at.offset;
    size_t made = 0;

    auto fail = [&](uint64_t l, uint64_t c, std::string message) {
        at = LexPosition{i, line, column};
        return Lexed{made, QasmError{l, c, std::move(message)}};
    };
    auto at_byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Builds each token in place: no temporary token to move from.
    auto add = [&](auto payload, uint64_t l, uint64_t c) {
        new (out + made++) Token(std::in_place_type<decltype(payload)>, payload, position(l), position(c));
    };

    while (i < n && made < count) {
        const unsigned char b = at_byte(i);
        if (b == '\n') {
            ++line;
            column = 1;
            ++i;
            continue;
        }
        const Decoded d = b < 0x80 ? Decoded{b, 1} : decode_at(source, i);
        const char32_t c = d.c;
        if (is_whitespace(c)) {
            ++column;
            i += d.length;
            continue;
        }
        if (c == U'/' && i + 1 < n && (at_byte(i + 1) == '*' || at_byte(i + 1) == '/')) {
            if (at_byte(i + 1) == '/') {
                while (i < n && at_byte(i) != '\n') {
                    i += decode_at(source, i).length;
                    ++column;
                }
                continue;
            }
            const uint64_t start_line = line;
            const uint64_t start_column = column;
            i += 2;
            column += 2;
            bool closed = false;
            while (i < n) {
                if (at_byte(i) == '*' && i + 1 < n && at_byte(i + 1) == '/') {
                    i += 2;
                    column += 2;
                    closed = true;
                    break;
                }
                if (at_byte(i) == '\n') {
                    ++line;
                    column = 1;
                    ++i;
                } else {
                    ++column;
                    i += decode_at(source, i).length;
                }
            }
            if (!closed) return fail(start_line, start_column, "unterminated comment");
            continue;
        }
        if (is_ident_start(c)) {
            const size_t start = i;
            const uint64_t start_column = column;
            for (;;) {
                ++column;
                i += (at_byte(i) < 0x80) ? 1 : decode_at(source, i).length;
                if (i >= n) break;
                const Decoded next = at_byte(i) < 0x80 ? Decoded{at_byte(i), 1} : decode_at(source, i);
                if (!is_ident_continue(next.c)) break;
            }
            add(Ident{std::string_view(bytes + start, i - start)}, line, start_column);
            continue;
        }
        auto is_digit = [&](size_t k) { return at_byte(k) >= '0' && at_byte(k) <= '9'; };
        if (is_digit(i) || (c == U'.' && i + 1 < n && is_digit(i + 1))) {
            const size_t start = i;
            // Plain integers below 2^53 (indices, sizes, most angles' parts) are exact in a
            // double, so their value needs no decimal conversion.
            {
                size_t j = i;
                uint64_t value = 0;
                while (j < n && is_digit(j) && j - i < 15) value = value * 10 + (at_byte(j++) - '0');
                const bool ends = j >= n || !(is_digit(j) || at_byte(j) == '.' || at_byte(j) == '_' ||
                                              at_byte(j) == 'e' || at_byte(j) == 'E');
                if (j > i && ends) {
                    add(Number{static_cast<double>(value)}, line, column);
                    column += j - i;
                    i = j;
                    continue;
                }
            }
            unsigned points = 0;
            bool underscores = false;
            // Angles are written with 17 digits or so: their run is found 32 bytes at a time.
            while (i + 32 <= n) {
                const RunOfDigits run = run_of_digits(bytes + i);
                points += run.points;
                underscores |= run.underscores;
                i += run.length;
                if (run.length < 32) break;
            }
            while (i < n && (is_digit(i) || at_byte(i) == '.' || at_byte(i) == '_')) {
                underscores |= at_byte(i) == '_';
                points += at_byte(i) == '.';
                ++i;
            }
            if (i < n && (at_byte(i) == 'e' || at_byte(i) == 'E')) {
                size_t j = i + 1;
                if (j < n && (at_byte(j) == '+' || at_byte(j) == '-')) ++j;
                if (j < n && is_digit(j)) {
                    while (j < n && is_digit(j)) ++j;
                    i = j;
                }
            }
            // The literal is read where it stands; only underscores (which cannot occur in the
            // exponent) make a copy without them, counted, since a literal may be as long as
            // the text.
            std::string_view literal(bytes + start, i - start);
            ledger::Vector<char> without_underscores;
            if (underscores) {
                for (const char ch : literal)
                    if (ch != '_') without_underscores.push_back(ch);
                literal = std::string_view(without_underscores.data(), without_underscores.size());
            }
            if (points > 1) return fail(line, column, message_of({"invalid number `", literal, "`"}));
            add(Number{decimal_value(literal)}, line, column);
            column += i - start;  // ASCII only
            continue;
        }
        if (c == U'"' || c == U'\'') {
            size_t j = i + 1;
            uint64_t characters = 1;
            while (j < n && at_byte(j) != b && at_byte(j) != '\n') {
                j += decode_at(source, j).length;
                ++characters;
            }
            if (j >= n || at_byte(j) != b) return fail(line, column, "unterminated string");
            add(Str{std::string_view(bytes + i + 1, j - i - 1)}, line, column);
            column += characters + 1;
            i = j + 1;
            continue;
        }
        if (c < 0x80 && SYMBOL_INDEX[c] >= 0) {
            const char ch = static_cast<char>(c);
            const char following = i + 1 < n ? bytes[i + 1] : '\0';
            std::string_view symbol = SINGLE_SYMBOLS[static_cast<size_t>(SYMBOL_INDEX[c])];
            if (ch == '-' && following == '>') symbol = DOUBLE_SYMBOLS[0];
            else if (ch == '*' && following == '*') symbol = DOUBLE_SYMBOLS[1];
            else if (ch == '=' && following == '=') symbol = DOUBLE_SYMBOLS[2];
            add(Symbol{symbol}, line, column);
            i += symbol.size();
            column += symbol.size();
            continue;
        }
        std::string shown;
        append_utf8(shown, c);
        return fail(line, column, "unexpected character `" + shown + "`");
    }
    if (i >= n && made < count) add(End{}, line, column);
    at = LexPosition{i, line, column};
    return Lexed{made, std::nullopt};
}

std::variant<std::vector<Token>, QasmError> lex(std::string_view source) {
    std::vector<Token> tokens;
    LexPosition at;
    for (;;) {
        const size_t before = tokens.size();
        tokens.resize(before + TokenStream::BLOCK, Token(End{}, 0, 0));
        Lexed lexed = lex_tokens(source, at, tokens.data() + before, TokenStream::BLOCK);
        if (lexed.error) return std::move(*lexed.error);
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(before + lexed.made), tokens.end());
        if (lexed.made < TokenStream::BLOCK) return tokens;
    }
}

// ---- The token stream ------------------------------------------------------------------------

namespace {

std::atomic<size_t> chosen_block{0};
std::atomic<size_t> chosen_window{0};

// A text of n bytes has n + 1 tokens at most: a short one gets a ring it fills at most once,
// which a short read then neither maps nor faults in page by page.
size_t window_for(std::string_view source) {
    if (chosen_window.load() != 0) return chosen_window.load();
    return std::clamp(std::bit_ceil(source.size() + 2), size_t{64}, TokenStream::WINDOW);
}

size_t block_for(size_t window) {
    if (chosen_block.load() != 0) return chosen_block.load();
    return std::min(TokenStream::BLOCK, window / 2);
}

}  // namespace

TokenStream::TokenStream(std::string_view source)
    : TokenStream(source, block_for(window_for(source)), window_for(source)) {}

TokenStream::TokenStream(std::string_view source, size_t block, size_t window)
    : source_(source), block_(block), mask_(window - 1) {
    error::check(std::has_single_bit(block) && std::has_single_bit(window) && window >= 2 * block,
                 "token window of whole blocks");
    ring_.resize(window, Token(End{}, 0, 0));
}

const Token& TokenStream::fetch(size_t index) {
    for (;;) {
        if (index > end_index_) index = end_index_;
        if (index - first_ < end_ - first_) return ring_[index & mask_];
        if (index >= first_) {
            lex_block();
            continue;
        }
        // Back to a token already let go: lexed again from the start of its block.
        const size_t block = index / block_;
        error::check(block >= first_block_ && block - first_block_ < block_starts_.size(),
                     "token position kept");
        next_ = block_starts_[block - first_block_];
        first_ = end_ = block * block_;
    }
}

// Lexes the block that starts at end_: refills are whole blocks until the text ends, so every
// block starts at a multiple of block_ and sits in the ring without wrapping.
void TokenStream::lex_block() {
    error::check(end_ % block_ == 0, "a whole block to lex");
    const size_t block = end_ / block_;
    if (block - first_block_ == block_starts_.size()) block_starts_.push_back(next_);
    const size_t ring_size = mask_ + 1;
    if (end_ + block_ - first_ > ring_size) first_ = end_ + block_ - ring_size;
    Token* out = ring_.data() + (end_ & mask_);
    Lexed lexed = lex_tokens(source_, next_, out, block_);
    end_ += lexed.made;
    if (lexed.error) {
        // Room is left: an error stops the block before its last token.
        new (out + lexed.made) Token(End{}, position(lexed.error->line), position(lexed.error->column));
        end_index_ = end_++;
        if (!error_) error_ = std::move(lexed.error);
    } else if (lexed.made < block_) {
        end_index_ = end_ - 1;
    }
    // Blocks lexed again after going back end where they ended before, at an offset no larger.
    if (next_.offset > furthest_.offset) furthest_ = next_;
}

void TokenStream::forget_before(size_t index) {
    const size_t block = index / block_;
    if (block <= first_block_) return;
    const size_t drop = std::min(block - first_block_, block_starts_.size());
    block_starts_.erase(block_starts_.begin(), block_starts_.begin() + static_cast<std::ptrdiff_t>(drop));
    first_block_ += drop;
}

std::optional<QasmError> TokenStream::lexical_error() {
    if (error_ || end_index_ != SIZE_MAX) return error_;
    // The rest of the text, lexed into the ring a block at a time: nothing is allocated but the
    // counted copies of a literal (without underscores, or for the C library) and of a message
    // quoting one, so this also answers after memory ran out once the reader lets go of what
    // it made.
    first_ = end_ = 0;
    LexPosition at = furthest_;
    for (;;) {
        Lexed lexed = lex_tokens(source_, at, ring_.data(), block_);
        if (lexed.error) return lexed.error;
        if (lexed.made < block_) return std::nullopt;
    }
}

}  // namespace qasm

namespace qasm::testing_hooks {

void set_token_window(std::optional<std::pair<size_t, size_t>> block_and_window) {
    chosen_block.store(block_and_window ? block_and_window->first : 0);
    chosen_window.store(block_and_window ? block_and_window->second : 0);
}

}  // namespace qasm::testing_hooks
