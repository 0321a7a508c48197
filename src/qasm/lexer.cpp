#include "qasm/lexer.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace qasm {

namespace {

// Decodes UTF-8; an invalid or truncated sequence becomes one U+FFFD per offending byte.
std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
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
        if (ok) {
            out.push_back(c);
            i += length;
        } else {
            out.push_back(0xFFFD);
            ++i;
        }
    }
    return out;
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
double decimal_value(const std::string& text) {
    double value = 0.0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc()) return value;
    // Out of range: let the C library say which way, under a fixed "C" locale so that a
    // caller's LC_NUMERIC cannot change how the point is read.
    locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    errno = 0;
    value = strtod_l(text.c_str(), nullptr, c_locale);
    freelocale(c_locale);
    return value;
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
            if constexpr (std::is_same_v<K, Ident>) return "`" + kind.text + "`";
            else if constexpr (std::is_same_v<K, Number>) return "`" + number_text(kind.value) + "`";
            else if constexpr (std::is_same_v<K, Str>) return "\"" + kind.text + "\"";
            else if constexpr (std::is_same_v<K, Symbol>) return "`" + std::string(kind.text) + "`";
            else return "the end of the program";
        },
        token.kind);
}

std::variant<std::vector<Token>, QasmError> lex(std::string_view source) {
    const std::vector<char32_t> chars = decode(source);
    const size_t n = chars.size();
    std::vector<Token> tokens;
    tokens.reserve(n / 3 + 1);
    uint64_t line = 1;
    uint64_t column = 1;
    size_t i = 0;

    auto fail = [](uint64_t l, uint64_t c, std::string message) {
        return QasmError{l, c, std::move(message)};
    };

    while (i < n) {
        const char32_t c = chars[i];
        if (c == U'\n') {
            ++line;
            column = 1;
            ++i;
            continue;
        }
        if (is_whitespace(c)) {
            ++column;
            ++i;
            continue;
        }
        if (c == U'/' && i + 1 < n && (chars[i + 1] == U'*' || chars[i + 1] == U'/')) {
            if (chars[i + 1] == U'/') {
                while (i < n && chars[i] != U'\n') {
                    ++i;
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
                if (chars[i] == U'*' && i + 1 < n && chars[i + 1] == U'/') {
                    i += 2;
                    column += 2;
                    closed = true;
                    break;
                }
                if (chars[i] == U'\n') {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
                ++i;
            }
            if (!closed) return fail(start_line, start_column, "unterminated comment");
            continue;
        }
        if (is_ident_start(c)) {
            const size_t start = i;
            std::string text;
            while (i < n && is_ident_continue(chars[i])) append_utf8(text, chars[i++]);
            tokens.push_back(Token{Ident{std::move(text)}, line, column});
            column += i - start;
            continue;
        }
        if (is_ascii_digit(c) || (c == U'.' && i + 1 < n && is_ascii_digit(chars[i + 1]))) {
            const size_t start = i;
            std::string text;  // without underscores
            unsigned points = 0;
            bool digits = false;
            while (i < n && (is_ascii_digit(chars[i]) || chars[i] == U'.' || chars[i] == U'_')) {
                if (chars[i] != U'_') text.push_back(static_cast<char>(chars[i]));
                if (chars[i] == U'.') ++points;
                if (is_ascii_digit(chars[i])) digits = true;
                ++i;
            }
            if (i < n && (chars[i] == U'e' || chars[i] == U'E')) {
                size_t j = i + 1;
                if (j < n && (chars[j] == U'+' || chars[j] == U'-')) ++j;
                if (j < n && is_ascii_digit(chars[j])) {
                    while (j < n && is_ascii_digit(chars[j])) ++j;
                    for (size_t k = i; k < j; ++k) text.push_back(static_cast<char>(chars[k]));
                    i = j;
                }
            }
            if (points > 1 || !digits) {
                return fail(line, column, "invalid number `" + text + "`");
            }
            tokens.push_back(Token{Number{decimal_value(text)}, line, column});
            column += i - start;
            continue;
        }
        if (c == U'"' || c == U'\'') {
            size_t j = i + 1;
            while (j < n && chars[j] != c && chars[j] != U'\n') ++j;
            if (j >= n || chars[j] != c) return fail(line, column, "unterminated string");
            std::string text;
            for (size_t k = i + 1; k < j; ++k) append_utf8(text, chars[k]);
            tokens.push_back(Token{Str{std::move(text)}, line, column});
            column += j + 1 - i;
            i = j + 1;
            continue;
        }
        if (i + 1 < n && c < 0x80 && chars[i + 1] < 0x80) {
            const char pair[2] = {static_cast<char>(c), static_cast<char>(chars[i + 1])};
            bool matched = false;
            for (const std::string_view symbol : DOUBLE_SYMBOLS) {
                if (symbol == std::string_view(pair, 2)) {
                    tokens.push_back(Token{Symbol{symbol}, line, column});
                    matched = true;
                    break;
                }
            }
            if (matched) {
                i += 2;
                column += 2;
                continue;
            }
        }
        if (c < 0x80) {
            const char ch = static_cast<char>(c);
            bool matched = false;
            for (const std::string_view symbol : SINGLE_SYMBOLS) {
                if (symbol[0] == ch) {
                    tokens.push_back(Token{Symbol{symbol}, line, column});
                    matched = true;
                    break;
                }
            }
            if (matched) {
                ++i;
                ++column;
                continue;
            }
        }
        std::string shown;
        append_utf8(shown, c);
        return fail(line, column, "unexpected character `" + shown + "`");
    }
    tokens.push_back(Token{End{}, line, column});
    return tokens;
}

}  // namespace qasm
