#include "qasm/lexer.hpp"

#include <immintrin.h>
#include <unicode/uchar.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <sys/mman.h>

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
    // caller's LC_NUMERIC cannot change how the point is read.
    const std::string terminated(text);
    locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    errno = 0;
    value = strtod_l(terminated.c_str(), nullptr, c_locale);
    freelocale(c_locale);
    return value;
}

// An upper bound on the number of tokens: every token starts at its own byte above the
// blank (non-ASCII bytes included). Reserving the bound up front spares the token list from
// regrowing and copying, and capacity never touched costs no memory. Counted 32 bytes at a
// time, since the pass touches the whole text before the lexer starts.
size_t token_bound(std::string_view text) {
    size_t count = 1;  // End
    size_t i = 0;
    const __m256i above_blank = _mm256_set1_epi8(' ' + 1);
    for (; i + 32 <= text.size(); i += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
        // Unsigned x >= ' ' + 1 exactly when max(x, ' ' + 1) == x.
        const __m256i kept = _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, above_blank), bytes);
        count += static_cast<size_t>(std::popcount(static_cast<uint32_t>(_mm256_movemask_epi8(kept))));
    }
    for (; i < text.size(); ++i) count += static_cast<unsigned char>(text[i]) > ' ';
    return count;
}

// A large token list is written once, front to back; on Linux, huge pages spare it tens of
// thousands of page faults (which cost more than the lexing itself). Advice only: failure
// or another platform changes nothing.
void advise_huge_pages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t HUGE = uintptr_t{2} << 20;
    if (bytes < 2 * HUGE) return;
    const auto begin = (reinterpret_cast<uintptr_t>(data) + HUGE - 1) & ~(HUGE - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data, (void)bytes;
#endif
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

std::string describe(const Token& token) {
    return std::visit(
        [](const auto& kind) -> std::string {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, Ident>) return "`" + kind.text.str() + "`";
            else if constexpr (std::is_same_v<K, Number>) return "`" + number_text(kind.value) + "`";
            else if constexpr (std::is_same_v<K, Str>) return "\"" + kind.text.str() + "\"";
            else if constexpr (std::is_same_v<K, Symbol>) return "`" + std::string(kind.text) + "`";
            else return "the end of the program";
        },
        token.kind);
}

// Works on the bytes of the text directly, decoding only non-ASCII characters where they
// occur: columns count characters, and no second copy of the text is made.
std::variant<std::vector<Token>, QasmError> lex(std::string_view source) {
    const size_t n = source.size();
    const char* bytes = source.data();
    std::vector<Token> tokens;
    tokens.reserve(token_bound(source));
    advise_huge_pages(tokens.data(), tokens.capacity() * sizeof(Token));
    uint64_t line = 1;
    uint64_t column = 1;
    size_t i = 0;

    auto fail = [](uint64_t l, uint64_t c, std::string message) {
        return QasmError{l, c, std::move(message)};
    };
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Builds each token in place: no temporary token to move from and destroy.
    auto add = [&tokens](auto payload, uint64_t l, uint64_t c) {
        tokens.emplace_back(std::in_place_type<decltype(payload)>, std::move(payload), position(l),
                            position(c));
    };

    while (i < n) {
        const unsigned char b = at(i);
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
        if (c == U'/' && i + 1 < n && (at(i + 1) == '*' || at(i + 1) == '/')) {
            if (at(i + 1) == '/') {
                while (i < n && at(i) != '\n') {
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
                if (at(i) == '*' && i + 1 < n && at(i + 1) == '/') {
                    i += 2;
                    column += 2;
                    closed = true;
                    break;
                }
                if (at(i) == '\n') {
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
                i += (at(i) < 0x80) ? 1 : decode_at(source, i).length;
                if (i >= n) break;
                const Decoded next = at(i) < 0x80 ? Decoded{at(i), 1} : decode_at(source, i);
                if (!is_ident_continue(next.c)) break;
            }
            add(Ident{Text(std::string_view(bytes + start, i - start))}, line, start_column);
            continue;
        }
        auto is_digit = [&](size_t k) { return at(k) >= '0' && at(k) <= '9'; };
        if (is_digit(i) || (c == U'.' && i + 1 < n && is_digit(i + 1))) {
            const size_t start = i;
            // Plain integers below 2^53 (indices, sizes, most angles' parts) are exact in a
            // double, so their value needs no decimal conversion.
            {
                size_t j = i;
                uint64_t value = 0;
                while (j < n && is_digit(j) && j - i < 15) value = value * 10 + (at(j++) - '0');
                const bool ends = j >= n || !(is_digit(j) || at(j) == '.' || at(j) == '_' ||
                                              at(j) == 'e' || at(j) == 'E');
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
            while (i < n && (is_digit(i) || at(i) == '.' || at(i) == '_')) {
                underscores |= at(i) == '_';
                points += at(i) == '.';
                ++i;
            }
            if (i < n && (at(i) == 'e' || at(i) == 'E')) {
                size_t j = i + 1;
                if (j < n && (at(j) == '+' || at(j) == '-')) ++j;
                if (j < n && is_digit(j)) {
                    while (j < n && is_digit(j)) ++j;
                    i = j;
                }
            }
            // The literal is read where it stands; only underscores (which cannot occur in the
            // exponent) make a copy without them.
            std::string_view literal(bytes + start, i - start);
            std::string without_underscores;
            if (underscores) {
                for (const char ch : literal)
                    if (ch != '_') without_underscores.push_back(ch);
                literal = without_underscores;
            }
            if (points > 1) return fail(line, column, "invalid number `" + std::string(literal) + "`");
            add(Number{decimal_value(literal)}, line, column);
            column += i - start;  // ASCII only
            continue;
        }
        if (c == U'"' || c == U'\'') {
            size_t j = i + 1;
            uint64_t characters = 1;
            while (j < n && at(j) != b && at(j) != '\n') {
                j += decode_at(source, j).length;
                ++characters;
            }
            if (j >= n || at(j) != b) return fail(line, column, "unterminated string");
            add(Str{Text(std::string_view(bytes + i + 1, j - i - 1))}, line, column);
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
    add(End{}, line, column);
    return tokens;
}

}  // namespace qasm
