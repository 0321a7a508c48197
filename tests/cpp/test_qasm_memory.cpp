// The reader's memory: tokens are held in a small window however long the text, what grows with
// the text is counted in the ledger, and a refused count ends the read with std::bad_alloc,
// unless the text holds a lexical error, which wins over every other failure.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "ledger.hpp"
#include "ledger_helpers.hpp"
#include "test_qasm_helpers.hpp"

namespace {

using ledger_helpers::growth;
using qasm_test::read_error;

// The ledger's allowance for the scopes a test starts, given back to the memory budget after.
class Allowance {
public:
    explicit Allowance(uint64_t bytes) { ledger::testing_hooks::set_allowance(bytes); }
    ~Allowance() { ledger::testing_hooks::set_allowance(std::nullopt); }
};

// Token streams of a test lex `block` tokens at a time into a ring of `window`.
class TokenWindow {
public:
    TokenWindow(size_t block, size_t window) { qasm::testing_hooks::set_token_window({{block, window}}); }
    ~TokenWindow() { qasm::testing_hooks::set_token_window(std::nullopt); }
};

std::string repeated(std::string_view line, size_t times) {
    std::string text;
    text.reserve(line.size() * times);
    for (size_t i = 0; i < times; ++i) text += line;
    return text;
}

TEST(QasmMemory, TheCountFollowsTheInstructionsNotTheTokens) {
    // Each line is eleven tokens of 32 bytes, 70 MB in all if they were kept; the count holds
    // the instructions (a two-qubit list lives inside its step), and a fixed window of tokens
    // besides.
    const size_t lines = 200'000;
    const std::string text = "qreg q[2];\n" + repeated("cx q[0],q[1];\n", lines);
    const Allowance plenty(uint64_t{1} << 40);
    auto result = qasm::read(text);
    ASSERT_TRUE(std::holds_alternative<circuit::Circuit>(result));
    ASSERT_EQ(std::get<circuit::Circuit>(result).instructions.size(), lines);
    const uint64_t instructions = lines * sizeof(circuit::Instruction);
    EXPECT_GE(growth(), instructions);
    EXPECT_LE(growth(), instructions + (uint64_t{4} << 20));
}

// A call, a broadcast or a measurement whose size is known before it is made holds its
// instructions at a peak near their final size: the list is not grown by doubling through it,
// which moved up to half of it while both arrays were counted. After a large list it moves once,
// counted, into an array of what both need and an eighth more, not a doubled one, which an
// address-space limit refused where this fitted.
TEST(QasmMemory, AKnownExpansionIsMadeWithoutDoublingTheList) {
    // c12 makes 531,441 gates; `declared` goes before the definitions, `then` after the call.
    auto tripling = [](const std::string& declared, const std::string& then) {
        std::string text = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\ncreg c[2];\n" + declared +
                           "gate c1(a) a, b { crz(a) a, b; crz(-a) a, b; crz(a) a, b; }\n";
        for (int k = 2; k <= 12; ++k) {
            const std::string below = "c" + std::to_string(k - 1);
            text += "gate c" + std::to_string(k) + "(a) a, b { " + below + "(a) a, b; " + below + "(-a) a, b; " +
                    below + "(a) a, b; }\n";
        }
        return text + "c12(0.5) q[0], q[1];\n" + then;
    };
    struct Case {
        std::string text;
        size_t instructions;
        size_t moved = 0;  // instructions the list holds when a later statement moves it
    };
    const Case cases[] = {
        {tripling("", ""), 531'441},
        // What follows a large call finds room left for it.
        {tripling("", "measure q -> c;\n"), 531'443},
        {"qreg q[200000];\nqreg r[200000];\ngate g a, b { cx a, b; cx b, a; h a; }\ng q, r;\n", 600'000},
        {"qreg q[600000];\ncreg c[600000];\nmeasure q -> c;\n", 600'000},
        // A third as much again, more than the room left: a second call, a broadcast of a
        // definition over registers, a register's measurement.
        {tripling("", "c11(0.25) q[1], q[0];\n"), 708'588, 531'441},
        {tripling("qreg r[59049];\nqreg s[59049];\n", "c1(0.25) r, s;\n"), 708'588, 531'441},
        {tripling("qreg r[177147];\ncreg m[177147];\n", "measure r -> m;\n"), 708'588, 531'441},
    };
    const Allowance plenty(uint64_t{1} << 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(c.text.size() - 40));
        auto result = qasm::read(c.text);
        ASSERT_TRUE(std::holds_alternative<circuit::Circuit>(result));
        const circuit::Instructions& list = std::get<circuit::Circuit>(result).instructions;
        ASSERT_EQ(list.size(), c.instructions);
        EXPECT_LE(list.capacity(), c.instructions + c.instructions / 8);
        const uint64_t instructions = c.instructions * sizeof(circuit::Instruction);
        EXPECT_GE(growth(), instructions);
        EXPECT_LE(growth(), (c.instructions + c.moved) * sizeof(circuit::Instruction) + (uint64_t{4} << 20));
    }
}

// Programs that need more than 8 MiB in one of the ways a text can grow memory. Under that
// allowance each ends with std::bad_alloc, and with a lexical error after it, with that error.
TEST(QasmMemory, ARefusedCountEndsTheReadUnlessALexicalErrorWins) {
    const size_t million = 1'000'000;
    const std::string cases[] = {
        // Instructions and their qubit lists.
        "qreg q[2];\n" + repeated("cx q[0],q[1];\n", 200'000),
        // The same, then a literal that lexing the rest of the text copies without its underscores.
        "qreg q[2];\n" + repeated("cx q[0],q[1];\n", 200'000) + "rz(1" + repeated("_0", million) + ") q[0];\n",
        // Pending brackets, and a right-associative chain whose operands wait for the end.
        "qreg q[1];\nrz(" + std::string(million, '(') + "1" + std::string(million, ')') + ") q[0];\n",
        "qreg q[1];\nrz(1" + repeated("^1", million) + ") q[0];\n",
        // An expression over a parameter, kept as a tree for every call of the definition.
        "qreg q[1];\ngate g(t) a { rz(t" + repeated("+t", million) + ") a; }\ng(1) q[0];\n",
        // A definition's body, register and definition tables.
        "qreg q[1];\ngate g a {\n" + repeated("h a;\n", 200'000) + "}\ng q[0];\n",
        [] {
            std::string text;
            for (int i = 0; i < 300'000; ++i) text += "qreg r" + std::to_string(i) + "[1];\n";
            return text;
        }(),
        [] {
            std::string text = "qreg q[1];\n";
            for (int i = 0; i < 100'000; ++i) text += "gate g" + std::to_string(i) + " a { h a; }\n";
            return text;
        }(),
        // A barrier's operands, and a whole register broadcast.
        "qreg q[10];\nbarrier " + repeated("q[3],", million) + "q[3];\n",
        "qreg q[1000000];\nh q;\n",
        // A message that quotes a name as long as the text.
        "qreg q[1];\n" + std::string(16 * million, 'h') + " q[0];\n",
    };
    const Allowance small(uint64_t{8} << 20);
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_THROW((void)qasm::read(text), std::bad_alloc);
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        EXPECT_EQ(read_error(text + "?"), std::to_string(lines + 1) + ":1 unexpected character `?`");
    }
}

// The lexical error is found wherever it stands: after a syntax error or a budget error, past
// the tokens the stream holds, or inside a statement the parser reads twice.
TEST(QasmMemory, ALexicalErrorWinsFromAnywhere) {
    const std::string valid_lines = repeated("h q[0];\n", 5000);
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"qreg q[2;\n;;; h q; #", "2:10 unexpected character `#`"},
        {"qreg q[2;\n" + valid_lines + "x ?", "5002:3 unexpected character `?`"},
        {"qreg q[1];\n" + valid_lines + "h q[0]\n" + valid_lines + "/* open", "10003:1 unterminated comment"},
        {"qreg q[4000000];\nh q;\n" + valid_lines + "1.2.3", "5003:1 invalid number `1.2.3`"},
        // The fast path reads `rz(1) q` and gives up; the general path reads the statement again.
        {"qreg q[1];\nrz(1) q ?;", "2:9 unexpected character `?`"},
        {"qreg q[1];\nrz(1" + repeated("+1", 10'000) + ") q @ \"", "2:20011 unterminated string"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_error(c.text, qasm::Limits{}), c.error) << c.text.substr(0, 60);
    }
}

// A program whose statements are far longer than the token window, read with a window of a few
// tokens: the same instructions or the same error as with the usual window. Calls that the fast
// path gives up on and operands with brackets make the parser go back over its tokens.
TEST(QasmMemory, TheTokenWindowChangesNothingThatIsRead) {
    std::string long_sum = "0";
    for (int i = 1; i < 3000; ++i) long_sum += "+" + std::to_string(i % 7) + "*pi/" + std::to_string(i % 5 + 1);
    std::string wide_barrier = "barrier q[0]";
    for (int i = 1; i < 2000; ++i) wide_barrier += ", q[" + std::to_string(i % 8) + "]";
    const std::string header = "OPENQASM 3;\ninclude \"stdgates.inc\";\nqubit[8] q;\nbit[8] c;\n";
    const std::string programs[] = {
        header + "rz(" + long_sum + ") q[1];\nrz(" + long_sum + ") q;\nrz(" + long_sum + ") q[2:5];\n",
        header + "gate g(t) a, b { rz(t + " + long_sum + ") a; cx a, b; ctrl @ rx(t / 2) b, a; }\n"
                 "g(0.5) q[0], q[1]; g(" + long_sum + ") q[2:3], q[4:5]; inv @ g(1) q[6], q[7];\n",
        header + wide_barrier + ";\n" + wide_barrier + ", q;\nmeasure q -> c;\nc[1] = measure q[2];\n",
        header + "pow(2) @ ctrl @ x q[0], q[1]; negctrl(2) @ h q[2], q[3], q[4];\n"
                 "gate pow a { x a; }\npow q[0]; reset q[1:3];\n",
        header + "cu(" + long_sum + ", 1, 2, 3) q[0], q[7];\nrz(" + long_sum + " + x) q[0];\n",
        header + "rz(" + long_sum + ") q[0], q[1] ;\nh q[9];\n",
        header + "gate g a { h a; }\ng q[0], q[1:2];\n" + wide_barrier + " q;\n",
    };
    auto outcome = [](const std::string& text) -> std::vector<std::string> {
        auto result = qasm::read(text);
        if (auto* e = std::get_if<qasm::QasmError>(&result)) return {e->debug()};
        return qasm_test::listing(std::get<circuit::Circuit>(result));
    };
    std::vector<std::string> texts(std::begin(programs), std::end(programs));
    namespace fs = std::filesystem;
    fs::path root;
    if (const char* source = std::getenv("TML_SOURCE_DIR")) root = source;
    else root = fs::path(__FILE__).parent_path().parent_path().parent_path();
    const fs::path corpus = root.parent_path() / "shared" / "corpus" / "qasmbench";
    if (fs::is_directory(corpus)) {
        for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
            if (entry.path().extension() != ".qasm" || entry.file_size() > (1 << 20)) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            texts.push_back(buffer.str());
        }
    }
    for (const std::string& text : texts) {
        const std::vector<std::string> usual = outcome(text);
        for (const auto& [block, window] : {std::pair<size_t, size_t>{2, 4}, {4, 16}}) {
            const TokenWindow small(block, window);
            EXPECT_EQ(outcome(text), usual) << "block " << block << ", window " << window << ":\n"
                                            << text.substr(0, 200);
        }
    }
}

}  // namespace
