/*
 * Tests the expression parser and the integer reader of the qasm parser. `evaluate` parses one
 * expression and rejects lexical errors, parse errors and trailing tokens. It then resolves names
 * against a heading through `parameter_slots` and evaluates with a value vector in the same order.
 * `value_of` and `error_of` turn that into a number or a "line:column message" string. The tests
 * cover precedence, constants against bindings, error positions and deep input without native
 * recursion. They also cover folding of constant parts (counted in nodes), bitwise agreement of
 * folded and evaluated results, integers and the cursor at the end.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "test_qasm_helpers.hpp"

namespace {

// A definition's heading, in order, with a value for each parameter.
using Bindings = std::vector<std::pair<std::string_view, double>>;

// Parses one expression from `text` and evaluates it with its names resolved against the
// heading `bindings`, as a definition's body is.
std::variant<double, qasm::QasmError> evaluate(std::string_view text, const Bindings& bindings = {}) {
    qasm::Parser parser(text);
    auto parsed = parser.expression();
    // The token where `expression()` stopped; anything but the end token means the text held more
    // than one expression.
    const qasm::Token after = parser.tokens[parser.pos];
    // A lexical error is reported ahead of the parse result, since the stream ends its tokens with
    // an end token at the bad character and the parser would otherwise report what it found there.
    if (auto e = parser.tokens.lexical_error()) return *e;
    if (auto* e = std::get_if<qasm::QasmError>(&parsed)) return *e;
    // This error carries position 0:0, so `error_of` would show it as "0:0 trailing ...".
    if (!after.is_end()) return qasm::QasmError{0, 0, "trailing " + qasm::describe(after)};
    // Split into two parallel vectors so that the name at heading index i takes `values[i]`.
    std::vector<std::string_view> heading;
    std::vector<double> values;
    for (const auto& [name, value] : bindings) {
        heading.push_back(name);
        values.push_back(value);
    }
    qasm::Expr& expr = std::get<qasm::Expr>(parsed);
    // Resolution applies the rules checked below: a later duplicate name wins and constants such
    // as `pi` win over bindings.
    expr.resolve(qasm::parameter_slots(heading));
    return expr.eval(values);
}

// On an error this records a test failure and returns NaN, so the table loops go on and any exact
// comparison against the result also fails.
double value_of(std::string_view text, const Bindings& bindings = {}) {
    auto result = evaluate(text, bindings);
    if (auto* e = std::get_if<qasm::QasmError>(&result)) {
        ADD_FAILURE() << text << ": " << e->debug();
        return std::nan("");
    }
    return std::get<double>(result);
}

// A text that unexpectedly evaluates yields "value N" (six decimals from `std::to_string`), which
// cannot match any expected error string.
std::string error_of(std::string_view text) {
    auto result = evaluate(text);
    if (auto* e = std::get_if<qasm::QasmError>(&result)) {
        return std::to_string(e->line) + ":" + std::to_string(e->column) + " " + e->message;
    }
    return "value " + std::to_string(std::get<double>(result));
}

TEST(QasmExpression, PrecedenceAndAssociativity) {
    const double pi = 3.141592653589793;
    struct Case {
        const char* text;
        double value;
    };
    // "-2^2" = 4 shows that unary minus binds tighter than `^`. "2^3^2" = 2^9 = 512 shows that `^`
    // is right-associative. In "2^-1^2" the minus takes the 1 first: (-1)^2 = 1, then 2^1 = 2.
    const Case cases[] = {
        {"-2^2", 4},          {"2^3^2", 512},       {"2**3", 8},         {"2**3^2", 512},
        {"1-2-3", -4},        {"8/2/2", 2},         {"2^-1", 0.5},       {"+ + 1", 1},
        {"- - 1", 1},         {"-+-1", 1},          {"1+2*3", 7},        {"(1+2)*3", 9},
        {"2*3^2", 18},        {"-(1+2)", -3},       {"2^3*4", 32},       {"2^-1^2", 2},
        {"1/0", INFINITY},    {"-1/0", -INFINITY},  {"pi/2", pi / 2},    {"τ/4", pi / 2},
        {"euler", 2.718281828459045}, {"ℇ", 2.718281828459045},
        {"sin(pi/2)", 1},     {"cos(0)", 1},        {"tan(0)", 0},       {"exp(0)", 1},
        {"ln(1)", 0},         {"sqrt(16)", 4},      {"asin(1)", pi / 2}, {"arcsin(1)", pi / 2},
        {"acos(1)", 0},       {"arccos(1)", 0},     {"atan(0)", 0},      {"arctan(0)", 0},
        {"-sin(pi/2)^2", 1},  {"((((3))))", 3},     {"sqrt(sqrt(16))", 2},
    };
    // Exact equality is intended: every expected value is exactly representable or is the same
    // constant expression in double arithmetic.
    for (const Case& c : cases) EXPECT_EQ(value_of(c.text), c.value) << c.text;
    // These use `isnan` and `signbit` because NaN never equals itself and -0 compares equal to 0.
    EXPECT_TRUE(std::isnan(value_of("sqrt(-1)")));
    EXPECT_TRUE(std::isnan(value_of("(-8)^(1/3)")));
    EXPECT_TRUE(std::signbit(value_of("-0")));
}

TEST(QasmExpression, BindingsLoseToConstantsAndLastNameWins) {
    // "a" is bound twice and "pi" shadows a constant; the test expects the second "a" (2.0) and
    // the real pi.
    const Bindings bindings = {{"a", 1.0}, {"pi", 5.0}, {"a", 2.0}};
    EXPECT_EQ(value_of("a", bindings), 2.0);
    EXPECT_EQ(value_of("pi", bindings), 3.141592653589793);
}

TEST(QasmExpression, Errors) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"x", "1:1 unknown parameter `x`"},
        {"1 + theta", "1:5 unknown parameter `theta`"},
        {"pi(2)", "1:1 unknown function `pi`"},
        {"sin(x)", "1:5 unknown parameter `x`"},
        {"Sin(1)", "1:1 unknown function `Sin`"},
        {"atan2(1, 2)", "1:8 expected `)`, found `,`"},
        {"(1", "1:3 expected `)`, found the end of the program"},
        {"1 +", "1:4 expected an expression, found the end of the program"},
        {"*2", "1:1 expected an expression, found `*`"},
        {"\"s\"", "1:1 expected an expression, found \"s\""},
        {"2 ^ ^ 3", "1:5 expected an expression, found `^`"},
        {"x + y", "1:1 unknown parameter `x`"},  // the left side is reported first
        {"f(x)", "1:3 unknown parameter `x`"},   // the argument before the function name
    };
    // Columns point at the offending token; for "atan2(1, 2)" the comma at column 8 is reported
    // because a call takes a single argument.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Deep nesting and long chains are parsed and evaluated without native recursion, so they
// neither overflow the stack nor take quadratic time.
TEST(QasmExpression, DeepNestingAndLongChains) {
    // A million ones sum exactly, since every integer up to 2^53 is exact in a double.
    const size_t n = 1'000'000;
    std::string chain = "1";
    for (size_t i = 1; i < n; ++i) chain += "+1";
    EXPECT_EQ(value_of(chain), static_cast<double>(n));

    std::string parens = std::string(n, '(') + "2" + std::string(n, ')');
    EXPECT_EQ(value_of(parens), 2.0);

    std::string negations;
    // The count of minus signs is even, so the result is +3.
    for (size_t i = 0; i < n; ++i) negations += "- ";
    EXPECT_EQ(value_of(negations + "3"), 3.0);

    std::string powers = "1";
    for (size_t i = 0; i < n; ++i) powers += "^1";
    EXPECT_EQ(value_of(powers), 1.0);

    std::string calls;
    // The cos chain only has to stay finite; the values of cos lie in [-1, 1].
    for (size_t i = 0; i < 100'000; ++i) calls += "cos(";
    calls += "0" + std::string(100'000, ')');
    EXPECT_TRUE(std::isfinite(value_of(calls)));

    // The same through the whole reader, as a gate parameter.
    EXPECT_EQ(qasm_test::read_error("qreg q[1]; rz(" + chain + ") q[0];"), "ok");
    EXPECT_EQ(qasm_test::read_error("qreg q[1]; rz(" + parens + ") q[0];"), "ok");
}

// This counts the nodes of the parsed tree without resolving or evaluating it; it returns 0 after
// recording a failure on a parse error.
size_t nodes_of(std::string_view text) {
    qasm::Parser parser(text);
    auto parsed = parser.expression();
    if (auto* e = std::get_if<qasm::QasmError>(&parsed)) {
        ADD_FAILURE() << text << ": " << e->debug();
        return 0;
    }
    return std::get<qasm::Expr>(parsed).nodes.size();
}

// Parts made of numbers and constants are worked out as they are read: a sum of a million terms
// is one node, and nothing over a parameter or an unknown function is.
TEST(QasmExpression, NumbersAreWorkedOutAsTheyAreRead) {
    // "x + 1 + 2" groups as (x+1)+2, so nothing folds: x, 1, +, 2, + is 5 nodes. "x + (1 + 2)"
    // folds to x, 3, + as 3 nodes. "cos(0) / x" folds cos(0) into one node, giving 3.
    std::string chain = "1";
    for (int i = 1; i < 1'000'000; ++i) chain += "+1";
    const struct {
        std::string text;
        size_t nodes;
    } cases[] = {
        {chain, 1}, {"-sin(pi/2)^2 * (3 - tau)", 1}, {"x + 1 + 2", 5}, {"x + (1 + 2)", 3},
        {"-x", 2}, {"f(2)", 2}, {"2 * f(x)", 4}, {"cos(0) / x", 3},
    };
    // The text is cut to 40 characters so that a failure on the million-term case does not print
    // it all.
    for (const auto& c : cases) EXPECT_EQ(nodes_of(c.text), c.nodes) << c.text.substr(0, 40);
}

// A random expression over numbers gives the same bits worked out as it is read as it does
// evaluated from a tree whose every number is a bound parameter.
TEST(QasmExpression, WorkedOutNumbersMatchEvaluation) {
    // A fixed seed makes the trials repeatable, and it is printed on failure.
    const uint64_t seed = 7001;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> magnitude(0.0, 4.0);
    const char* const functions[] = {"sin", "cos", "tan", "exp", "ln", "sqrt", "asin", "acos", "atan"};
    const char* const operators[] = {" + ", " - ", " * ", " / ", " ^ ", " ** "};
    for (int trial = 0; trial < 2000; ++trial) {
        std::string written;
        std::string named;
        Bindings bindings;
        // Both texts built side by side, the second with each number replaced by a parameter.
        std::function<void(int)> build = [&](int depth) {
            // Depth 0 forces a number. Otherwise 0 picks a number, 1 a negation, 2 a function
            // call, and 3 or 4 a parenthesised binary operation.
            const uint64_t choice = depth == 0 ? 0 : random() % 5;
            if (choice == 0) {
                // A quarter of the numbers are small integers 0 to 4, which reach exact edge cases
                // such as ln(0), division by zero and 0^0.
                const double value = random() % 4 == 0 ? double(random() % 5) : magnitude(random);
                char text[32];
                // `to_chars` without a format writes the shortest text that reads back as the same
                // double, so the written literal lexes to `value` exactly.
                const auto end = std::to_chars(text, text + sizeof text, value).ptr;
                written.append(text, end);
                const std::string name = "p" + std::to_string(bindings.size());
                named += name;
                // The name is left empty for now because a view of the local `name` would dangle
                // once it goes out of scope.
                bindings.emplace_back(std::string_view{}, value);
                return;
            }
            if (choice == 1) {
                written += "-";
                named += "-";
                build(depth - 1);
                return;
            }
            const bool call = choice == 2;
            const std::string open = call ? std::string(functions[random() % std::size(functions)]) + "(" : "(";
            written += open;
            named += open;
            build(depth - 1);
            if (!call) {
                const char* op = operators[random() % std::size(operators)];
                written += op;
                named += op;
                build(depth - 1);
            }
            written += ")";
            named += ")";
        };
        // The depth is 1 to 6, so each tree holds at least one operator or call.
        build(1 + static_cast<int>(random() % 6));
        // The names live in `names`, which no longer moves once built.
        std::vector<std::string> names;
        for (size_t i = 0; i < bindings.size(); ++i) names.push_back("p" + std::to_string(i));
        // Short strings keep their characters inside the string object, so a view taken before the
        // last `push_back` could dangle after a reallocation.
        for (size_t i = 0; i < bindings.size(); ++i) bindings[i].first = names[i];
        const double worked_out = value_of(written);
        const double evaluated = value_of(named, bindings);
        // The comparison is bitwise so that 0 against -0 counts as a mismatch; any two NaNs are
        // accepted because their bits may differ.
        EXPECT_TRUE(std::memcmp(&worked_out, &evaluated, sizeof(double)) == 0 ||
                    (std::isnan(worked_out) && std::isnan(evaluated)))
            << "seed " << seed << ", trial " << trial << ": " << written << " = " << worked_out << ", "
            << named << " = " << evaluated;
    }
}

TEST(QasmExpression, Integer) {
    struct Case {
        const char* text;
        const char* result;
    };
    // Integral floating forms such as "3e0" are accepted, and "1e30" clamps to the largest
    // `uint64_t`. Infinity, fractions and a leading minus are rejected, the message naming the
    // first token read.
    const Case cases[] = {
        {"3", "3"},
        {"3.0", "3"},
        {"3e0", "3"},
        {"1e1", "10"},
        {"1e30", "18446744073709551615"},
        {"1e999", "1:1 expected a non-negative integer, found `inf`"},
        {"3.5", "1:1 expected a non-negative integer, found `3.5`"},
        {"-1", "1:1 expected a non-negative integer, found `-`"},
        {"n", "1:1 expected a non-negative integer, found `n`"},
        {"", "1:1 expected a non-negative integer, found the end of the program"},
    };
    for (const Case& c : cases) {
        qasm::Parser parser(c.text);
        auto result = parser.integer();
        std::string shown;
        if (auto* e = std::get_if<qasm::QasmError>(&result)) {
            shown = std::to_string(e->line) + ":" + std::to_string(e->column) + " " + e->message;
        } else {
            shown = std::to_string(std::get<uint64_t>(result));
        }
        EXPECT_EQ(shown, c.result) << c.text;
    }
}

TEST(QasmExpression, CursorStaysOnTheEnd) {
    qasm::Parser parser("x");
    // `next()` returns the current token and advances.
    EXPECT_EQ(qasm::describe(parser.next()), "`x`");
    EXPECT_TRUE(parser.next().is_end());
    // Past the end, `next()` keeps returning the end token and `pos` stays on its index (1), so
    // `expect` still reports the end of the program.
    EXPECT_TRUE(parser.next().is_end());
    EXPECT_EQ(parser.pos, 1u);
    auto semicolon = parser.expect(";");
    ASSERT_TRUE(std::holds_alternative<qasm::QasmError>(semicolon));
    EXPECT_EQ(std::get<qasm::QasmError>(semicolon).message,
              "expected `;`, found the end of the program");
}

}  // namespace
