/*
 * Tests `qasm::lex` and the lazy `qasm::TokenStream`. `lex_ok`, `lex_error` and `described` wrap
 * `lex` into tokens, an error or "description@line:column" strings. Each records a test failure
 * when the other outcome occurs. Cases check that positions count characters, not bytes, across
 * whitespace, comments and strings, and check number forms with correct rounding. A literal must
 * read alike at any offset and before any text, whatever the C locale. Error messages and
 * positions are checked too. With tiny or large blocks and windows, the stream must hand back the
 * same tokens as `lex` for indices visited forwards and backwards, down to the last forgotten
 * point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <clocale>
#include <limits>
#include <random>

#include "qasm/lexer.hpp"

namespace {

// This returns an empty vector on an error, so size assertions fail after the recorded failure.
std::vector<qasm::Token> lex_ok(std::string_view text) {
    auto result = qasm::lex(text);
    if (auto* e = std::get_if<qasm::QasmError>(&result)) {
        ADD_FAILURE() << "lexing " << text << " failed: " << e->debug();
        return {};
    }
    return std::get<std::vector<qasm::Token>>(std::move(result));
}

// On a success this records a failure and returns a default-constructed error.
qasm::QasmError lex_error(std::string_view text) {
    auto result = qasm::lex(text);
    if (auto* e = std::get_if<qasm::QasmError>(&result)) return *e;
    ADD_FAILURE() << "lexing " << text << " succeeded";
    return {};
}

// Each token described, with its position: "`h`@2:1".
std::vector<std::string> described(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& token : lex_ok(text)) {
        out.push_back(qasm::describe(token) + "@" + std::to_string(token.line) + ":" +
                      std::to_string(token.column));
    }
    return out;
}

using Strings = std::vector<std::string>;

TEST(QasmLexer, PositionsCountCharactersAndLines) {
    struct Case {
        std::string text;
        Strings tokens;
    };
    const Case cases[] = {
        {"", {"the end of the program@1:1"}},
        {"  // only a comment", {"the end of the program@1:20"}},
        {"/* a */\n", {"the end of the program@2:1"}},
        {"x;\nh q", {"`x`@1:1", "`;`@1:2", "`h`@2:1", "`q`@2:3", "the end of the program@2:4"}},
        {"\tx\r\ny", {"`x`@1:2", "`y`@2:1", "the end of the program@2:2"}},
        {"/* one\ntwo\nthree */ h", {"`h`@3:10", "the end of the program@3:11"}},
        // Multi-byte characters take one column each.
        {"θ π x", {"`θ`@1:1", "`π`@1:3", "`x`@1:5", "the end of the program@1:6"}},
        {"\"αβγ\" x", {"\"αβγ\"@1:1", "`x`@1:7", "the end of the program@1:8"}},
        // Carriage return, U+0085, U+2028 and U+3000 are one-column whitespace, not line ends.
        {"a\rb\u0085c\u2028d\u3000e",
         {"`a`@1:1", "`b`@1:3", "`c`@1:5", "`d`@1:7", "`e`@1:9", "the end of the program@1:10"}},
        {"1_000.5 x", {"`1000.5`@1:1", "`x`@1:9", "the end of the program@1:10"}},
        {"->-  >==**", {"`->`@1:1", "`-`@1:3", "`>`@1:6", "`==`@1:7", "`**`@1:9",
                        "the end of the program@1:11"}},
        {"2e+", {"`2`@1:1", "`e`@1:2", "`+`@1:3", "the end of the program@1:4"}},
        {"2x 1e", {"`2`@1:1", "`x`@1:2", "`1`@1:4", "`e`@1:5", "the end of the program@1:6"}},
        {"_a1 x² ℇ", {"`_a1`@1:1", "`x²`@1:5", "`ℇ`@1:8", "the end of the program@1:9"}},
        {"'it' \"it's\"", {"\"it\"@1:1", "\"it's\"@1:6", "the end of the program@1:12"}},
        {"a/b", {"`a`@1:1", "`/`@1:2", "`b`@1:3", "the end of the program@1:4"}},
        {"x /*/ still comment */ y", {"`x`@1:1", "`y`@1:24", "the end of the program@1:25"}},
        // Texts past the 15 bytes a token keeps inline.
        {"exactly_15_char a_longer_identifier_θθ 'a string well past fifteen'",
         {"`exactly_15_char`@1:1", "`a_longer_identifier_θθ`@1:17", "\"a string well past fifteen\"@1:40",
          "the end of the program@1:68"}},
    };
    for (const Case& c : cases) EXPECT_EQ(described(c.text), c.tokens) << c.text;
}

TEST(QasmLexer, NumberForms) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        double value;
        std::string described;
    };
    // Descriptions give the shortest digits that read back to the value, spelled out without an
    // exponent. For "1e23", the double closest to 10^23 is shown as a 1 and 23 zeros.
    // "9007199254740993" lies halfway between two doubles and rounds to the even one, 2^53.
    const Case cases[] = {
        {"1_000.5", 1000.5, "`1000.5`"},
        {"1__", 1, "`1`"},
        {"5.", 5, "`5`"},
        {".5", 0.5, "`0.5`"},
        {"1.e2", 100, "`100`"},
        {"2E3", 2000, "`2000`"},
        {"2e-3", 0.002, "`0.002`"},
        {"1e21", 1e21, "`1000000000000000000000`"},
        {"1e23", 1e23, "`1" + std::string(23, '0') + "`"},
        {"123.456e1", 1234.56, "`1234.56`"},
        {"0.000123", 0.000123, "`0.000123`"},
        {"1e-7", 1e-7, "`0.0000001`"},
        {"1e999", inf, "`inf`"},
        {"1e-999", 0, "`0`"},
        {"0.1", 0.1, "`0.1`"},
        // Correct rounding of the whole literal, not digit by digit.
        {"3.141592653589793238462643383279", 3.141592653589793, "`3.141592653589793`"},
        {"9007199254740993", 9007199254740992.0, "`9007199254740992`"},
        {"4.9406564584124654e-324", 5e-324, "`0." + std::string(323, '0') + "5`"},
    };
    for (const Case& c : cases) {
        auto tokens = lex_ok(c.text);
        // Each literal must lex to exactly one number followed by the end token.
        ASSERT_EQ(tokens.size(), 2u) << c.text;
        const auto* number = std::get_if<qasm::Number>(&tokens[0].kind);
        ASSERT_NE(number, nullptr) << c.text;
        EXPECT_EQ(number->value, c.value) << c.text;
        EXPECT_EQ(qasm::describe(tokens[0]), c.described) << c.text;
    }
}

// Long literals are scanned in blocks of 32 bytes: a literal must read the same (value,
// error and positions) wherever it starts and whatever follows it.
TEST(QasmLexer, NumbersReadTheSameWhereverTheyStand) {
    // 40 digits is longer than the 32-byte scanning block, so these literals cross a block
    // boundary.
    const std::string digits40 = "1234567890123456789012345678901234567890";
    const std::string literals[] = {
        "2.090344536010263",         "-0.05473349793232751",  digits40 + "." + digits40 + "e-60",
        digits40 + "_" + digits40,   "0." + digits40 + "5",  "1_2.3_4",
        "3.000000000000000444089209850062616169452667236328125",
        digits40 + "e+5",            "1e",                    "7.e",
        "1.2.3",                     "1_2.3_4.5",             digits40 + "." + digits40 + ".",
    };
    // The tails put text that looks like part of a number (".5_5", an "e" with digits) soon after
    // the literal, and the added spaces move it across block boundaries.
    const std::string tails[] = {"", " x", ",.5_5" + std::string(40, ' '), ";" + std::string(40, ' ') + "y", " e" + digits40};
    for (const std::string& literal : literals) {
        const std::string alone = literal + " z";
        // The reference is the literal at column 1 followed only by " z".
        const auto reference = qasm::lex(alone);
        // Padding of 0 to 33 spaces starts the literal at every offset within a 32-byte block and
        // one past it.
        for (size_t pad = 0; pad <= 33; ++pad) {
            for (const std::string& tail : tails) {
                const std::string text = std::string(pad, ' ') + literal + " z" + tail;
                const auto result = qasm::lex(text);
                SCOPED_TRACE(text);
                ASSERT_EQ(result.index(), reference.index());
                if (const auto* e = std::get_if<qasm::QasmError>(&reference)) {
                    const auto& got = std::get<qasm::QasmError>(result);
                    EXPECT_EQ(got.message, e->message);
                    // An error must keep its message and move right by exactly the padding.
                    EXPECT_EQ(got.column, e->column + pad);
                    continue;
                }
                const auto& want = std::get<std::vector<qasm::Token>>(reference);
                const auto& got = std::get<std::vector<qasm::Token>>(result);
                // The tail adds tokens, so `got` may be longer; the reference's final end token is
                // left out of the comparison.
                ASSERT_GE(got.size(), want.size() - 1);
                for (size_t k = 0; k + 1 < want.size(); ++k) {
                    EXPECT_EQ(qasm::describe(got[k]), qasm::describe(want[k]));
                    EXPECT_EQ(got[k].column, want[k].column + pad);
                    // Numbers are also compared by value, exactly.
                    if (const auto* number = std::get_if<qasm::Number>(&want[k].kind)) {
                        EXPECT_EQ(std::get<qasm::Number>(got[k].kind).value, number->value);
                    }
                }
            }
        }
    }
}

TEST(QasmLexer, NumbersIgnoreTheCLocale) {
    // A caller (Python code, for one) may switch LC_NUMERIC to a comma locale.
    const char* chosen = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // If neither locale is installed, `chosen` stays null and the test runs in whatever locale is
    // current.
    if (chosen == nullptr) chosen = std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    auto tokens = lex_ok("2.5 1e999 1e-999");
    // The locale is restored before any assertion, because a failing `ASSERT` returns early and
    // would leave it changed for later tests.
    std::setlocale(LC_NUMERIC, "C");
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(std::get<qasm::Number>(tokens[0].kind).value, 2.5);
    EXPECT_TRUE(std::isinf(std::get<qasm::Number>(tokens[1].kind).value));
    EXPECT_EQ(std::get<qasm::Number>(tokens[2].kind).value, 0.0);
    EXPECT_EQ(qasm::describe(tokens[0]), "`2.5`");
}

TEST(QasmLexer, Errors) {
    struct Case {
        std::string text;
        uint64_t line, column;
        std::string message;
    };
    // Errors point at the start of the comment, string or literal. An invalid number is shown with
    // its underscores dropped ("12.34.5"). A dot not followed by a digit is an unexpected
    // character, not a number.
    const Case cases[] = {
        {"x /* never closed\n\n", 1, 3, "unterminated comment"},
        {"h q;\n  \"abc\ndef\"", 2, 3, "unterminated string"},
        {"'abc", 1, 1, "unterminated string"},
        {"x 1.2.3", 1, 3, "invalid number `1.2.3`"},
        {"1_2.3_4.5", 1, 1, "invalid number `12.34.5`"},
        {"1.2.3e5", 1, 1, "invalid number `1.2.3e5`"},
        {"θθ .", 1, 4, "unexpected character `.`"},
        {"._5", 1, 1, "unexpected character `.`"},
        {"# x", 1, 1, "unexpected character `#`"},
        {"a ? b", 1, 3, "unexpected character `?`"},
        {"a \\ b", 1, 3, "unexpected character `\\`"},
        {"a ` b", 1, 3, "unexpected character ```"},
        {"²", 1, 1, "unexpected character `²`"},
        // The lexer reads the whole text first: a lexical error wins over an earlier
        // syntax error.
        {"qreg q[2;\n;;; h q; #", 2, 10, "unexpected character `#`"},
    };
    for (const Case& c : cases) {
        const qasm::QasmError e = lex_error(c.text);
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_EQ(e.line, c.line) << c.text;
        EXPECT_EQ(e.column, c.column) << c.text;
    }
}

TEST(QasmLexer, InvalidUtf8StartsNoToken) {
    // A lone 0xFF byte is not valid UTF-8; it is reported at the column where it stands, and the
    // message holds the bytes given below instead of the raw byte.
    const qasm::QasmError e = lex_error("h \xff q");
    EXPECT_EQ(e.column, 3u);
    EXPECT_EQ(e.message, "unexpected character `\xEF\xBF\xBD`");
}

// The stream gives the tokens lex() gives, in the order a parser asks for them: forwards far
// past its window, and back to any token after the last point it was told to forget.
TEST(QasmTokenStream, GivesTheTokensOfTheWholeTextInAnyOrder) {
    // A fixed seed makes the text and the walk repeatable; it appears in the trace.
    const uint64_t seed = 20240611;
    std::mt19937_64 random(seed);
    const std::string pieces[] = {"h", " q[", "12", "];\n", "rz(", "-2.5e-3", "*pi", ") ", "\"inc\"",
                                  "// note\n", "/* a\nb */", "θ", "->", "**", " ", "\t", "x_1", ",", "1_000.25"};
    std::string text;
    // Twenty thousand random pieces, joined with spaces, give well over ten thousand tokens across
    // many lines.
    for (int i = 0; i < 20'000; ++i) text += pieces[random() % std::size(pieces)] + " ";
    const std::vector<qasm::Token> all = lex_ok(text);
    ASSERT_GT(all.size(), 10'000u);
    auto shown = [](const qasm::Token& token) {
        return qasm::describe(token) + "@" + std::to_string(token.line) + ":" + std::to_string(token.column);
    };
    // The pairs are the stream's last two constructor arguments, from sizes far smaller than the
    // text to a large one.
    for (const auto& [block, window] : {std::pair<size_t, size_t>{2, 4}, {4, 16}, {1024, 8192}}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", block " + std::to_string(block));
        qasm::TokenStream stream(text, block, window);
        size_t forgotten = 0;
        size_t at = 0;
        while (at + 1 < all.size()) {
            ASSERT_EQ(shown(stream[at]), shown(all[at])) << "token " << at;
            const uint64_t choice = random() % 100;
            // 80% of steps move forward by 1 to 3 tokens, 15% jump back to any index from
            // `forgotten` to `at` inclusive, and 5% forget everything before `at`.
            if (choice < 80) {
                at += 1 + random() % 3;
            } else if (choice < 95) {
                at = forgotten + random() % (at - forgotten + 1);
            } else {
                stream.forget_before(at);
                forgotten = at;
            }
            // The index is clamped so the walk never goes past the last real token, which is the
            // end token.
            at = std::min(at, all.size() - 1);
        }
        EXPECT_TRUE(stream[all.size() - 1].is_end());
        // Any index past the end gives the end token.
        EXPECT_TRUE(stream[all.size() + 100].is_end());
        EXPECT_EQ(stream.lexical_error(), std::nullopt);
        // Past the end before the end was lexed.
        qasm::TokenStream fresh(text, block, window);
        // A fresh stream asked far past the end, before lexing anything, still returns the final
        // end token with its position.
        EXPECT_EQ(shown(fresh[all.size() * 2]), shown(all.back()));
    }
}

// A lexical error ends the stream's tokens with an End token where it stands, and is the one
// lexical_error() reports; one beyond the tokens read is found by lexing the rest.
TEST(QasmTokenStream, LexicalErrors) {
    // The 3000 spaces put the error far past a block of 4 and a window of 16. `x` sits at column
    // 3001 and `?` at 3003, so the later `#` is never reached.
    const std::string text = "h q;\n" + std::string(3000, ' ') + "x ? y #";
    qasm::TokenStream stream(text, 4, 16);
    EXPECT_EQ(qasm::describe(stream[3]), "`x`");
    // The stream stops at the `?` with an end token at its position instead of a token for it.
    EXPECT_TRUE(stream[4].is_end());
    EXPECT_EQ(stream[4].column, 3003u);
    EXPECT_EQ(stream.lexical_error()->debug(),
              "QasmError { line: 2, column: 3003, message: \"unexpected character `?`\" }");

    // Only token 0 is read here, yet `lexical_error()` still finds the error at 3003 by lexing the
    // rest.
    qasm::TokenStream unread(text, 4, 16);
    EXPECT_EQ(qasm::describe(unread[0]), "`h`");
    EXPECT_EQ(unread.lexical_error()->column, 3003u);
    // A `?` inside a comment is not an error.
    qasm::TokenStream clean("h q; // ?", 4, 16);
    EXPECT_EQ(qasm::describe(clean[1]), "`q`");
    EXPECT_EQ(clean.lexical_error(), std::nullopt);
}

TEST(QasmLexer, ErrorDebugText) {
    // The debug form escapes quotes, backslashes and newlines in the message.
    const qasm::QasmError e{3, 5, "a \"quoted\" \\ name\n"};
    EXPECT_EQ(e.debug(),
              "QasmError { line: 3, column: 5, message: \"a \\\"quoted\\\" \\\\ name\\n\" }");
}

}  // namespace
