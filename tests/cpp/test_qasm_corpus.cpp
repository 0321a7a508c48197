// Reads every program of the QASMBench corpus (kept beside the repository, in
// ../shared/corpus/qasmbench). Each file either reads, with as many qubits as its quantum
// registers declare, or fails with the reader's message for something it refuses; the few
// files with real defects are listed with the message they must give. Programs that read and
// hold no arbitrary unitary are written back with the writer and read again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <cctype>
#include <regex>
#include <string>
#include <sstream>

#include "qasm/parser.hpp"
#include "qasm/writer.hpp"

namespace {

namespace fs = std::filesystem;

fs::path corpus_dir() {
    // Under ctest the repository root comes in TML_SOURCE_DIR; otherwise it is found from
    // this file's own path (tests/cpp/ inside the repository).
    fs::path root;
    if (const char* source = std::getenv("TML_SOURCE_DIR")) root = source;
    else root = fs::path(__FILE__).parent_path().parent_path().parent_path();
    return root.parent_path() / "shared" / "corpus" / "qasmbench";
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The qubits the text declares in `qreg name[size]` and `qubit[size] name` statements,
// counted by a plain scan independent of the reader, after removing line comments.
uint64_t declared_qubits(const std::string& source) {
    std::string text;
    text.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
        }
        text.push_back(source[i]);
    }
    uint64_t total = 0;
    auto skip_space = [&](size_t i) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        return i;
    };
    auto number_at = [&](size_t i) {
        uint64_t value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            value = value * 10 + static_cast<uint64_t>(text[i++] - '0');
        return value;
    };
    for (const std::string keyword : {"qreg", "qubit"}) {
        for (size_t at = text.find(keyword); at != std::string::npos; at = text.find(keyword, at + 1)) {
            if (at > 0 && !std::isspace(static_cast<unsigned char>(text[at - 1])) && text[at - 1] != ';') continue;
            size_t i = skip_space(at + keyword.size());
            if (keyword == "qubit") {
                if (i < text.size() && text[i] == '[') total += number_at(skip_space(i + 1));
                else total += 1;
                continue;
            }
            while (i < text.size() && text[i] != '[') ++i;
            total += number_at(skip_space(i + 1));
        }
    }
    return total;
}

bool has_unitary(const circuit::Circuit& c) {
    for (const auto& instruction : c.instructions) {
        const auto* g = std::get_if<circuit::Instruction::Gate>(&instruction.step);
        if (g != nullptr && g->gate.kind == circuit::GateKind::Unitary) return true;
    }
    return false;
}

// The instruction as read back from 17-decimal parameters: kinds, qubits and bits must
// match exactly, angles to 1e-15.
void expect_same(const circuit::Circuit& a, const circuit::Circuit& b, const std::string& file) {
    ASSERT_EQ(a.num_qubits, b.num_qubits) << file;
    ASSERT_EQ(a.num_clbits, b.num_clbits) << file;
    ASSERT_EQ(a.instructions.size(), b.instructions.size()) << file;
    for (size_t i = 0; i < a.instructions.size(); ++i) {
        const auto& x = a.instructions[i].step;
        const auto& y = b.instructions[i].step;
        ASSERT_EQ(x.index(), y.index()) << file << " instruction " << i;
        if (const auto* gx = std::get_if<circuit::Instruction::Gate>(&x)) {
            const auto& gy = std::get<circuit::Instruction::Gate>(y);
            ASSERT_EQ(gx->gate.kind, gy.gate.kind) << file << " instruction " << i;
            ASSERT_EQ(gx->qubits, gy.qubits) << file << " instruction " << i;
            for (int k = 0; k < 3; ++k) {
                ASSERT_NEAR(gx->gate.angles[k], gy.gate.angles[k], 1e-15) << file << " instruction " << i;
            }
        } else if (const auto* bx = std::get_if<circuit::Instruction::Barrier>(&x)) {
            // Barriers are written over the whole register.
            (void)bx;
        } else {
            ASSERT_EQ(a.instructions[i].debug(), b.instructions[i].debug()) << file;
        }
    }
}

TEST(QasmCorpus, EveryFileReadsOrIsRefusedForAReason) {
    const fs::path dir = corpus_dir();
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;

    // Files with real defects, and the message each must give.
    const std::map<std::string, std::string> defects = {
        {"large/QAOA_3SAT_N1000_p1/random_QAOA_angles_k3_N1000_p1.qasm",
         "1400:1 `cx` is applied to the same qubit twice"},
        {"small/hhl_n10/hhl_n10.qasm", "186801:9 unknown qubit register `q`"},
        {"small/hhl_n10/hhl_n10_transpiled.qasm", "199246:9 unknown qubit register `q`"},
        {"small/vqe_uccsd_n4/vqe_uccsd_n4.qasm", "225:9 unknown qubit register `q`"},
        {"small/vqe_uccsd_n4/vqe_uccsd_n4_transpiled.qasm", "242:9 unknown qubit register `q`"},
        {"small/vqe_uccsd_n6/vqe_uccsd_n6.qasm", "2286:9 unknown qubit register `q`"},
        {"small/vqe_uccsd_n6/vqe_uccsd_n6_transpiled.qasm", "2128:9 unknown qubit register `q`"},
        {"small/vqe_uccsd_n8/vqe_uccsd_n8.qasm", "10813:9 unknown qubit register `q`"},
        {"small/vqe_uccsd_n8/vqe_uccsd_n8_transpiled.qasm", "9680:9 unknown qubit register `q`"},
    };
    const std::regex refused("`\\w+` is not supported \\(tml runs gates, measurements and resets only\\)");

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".qasm") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    size_t read = 0, refused_count = 0, defective = 0, round_trips = 0;
    for (const fs::path& path : files) {
        const std::string name = fs::relative(path, dir).generic_string();
        const std::string text = slurp(path);
        auto result = qasm::read(text);
        if (auto* e = std::get_if<qasm::QasmError>(&result)) {
            const std::string shown = std::to_string(e->line) + ":" + std::to_string(e->column) + " " + e->message;
            if (auto known = defects.find(name); known != defects.end()) {
                EXPECT_EQ(shown, known->second) << name;
                ++defective;
            } else {
                EXPECT_TRUE(std::regex_match(e->message, refused)) << name << ": " << shown;
                ++refused_count;
            }
            continue;
        }
        EXPECT_EQ(defects.count(name), 0u) << name << " was expected to fail";
        const circuit::Circuit& c = std::get<circuit::Circuit>(result);
        EXPECT_EQ(c.num_qubits, declared_qubits(text)) << name;
        ++read;
        if (has_unitary(c)) continue;
        auto written = qasm::to_qasm(c);
        ASSERT_TRUE(std::holds_alternative<std::string>(written)) << name;
        auto back = qasm::read(std::get<std::string>(written));
        ASSERT_TRUE(std::holds_alternative<circuit::Circuit>(back))
            << name << ": " << std::get<qasm::QasmError>(back).debug();
        expect_same(c, std::get<circuit::Circuit>(back), name);
        ++round_trips;
    }
    std::cout << "corpus: " << files.size() << " files, " << read << " read (" << round_trips
              << " written and read back), " << refused_count << " refused, " << defective
              << " with defects\n";
}

}  // namespace
