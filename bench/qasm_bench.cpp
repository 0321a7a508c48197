// Reading speed of the OpenQASM reader on the largest QASMBench programs, in bytes of source
// per second. Each file is measured three ways:
//   Scan  - one pass that counts line feeds: the memory-speed ceiling for touching the text;
//   Lex   - the lexer alone;
//   Read  - the whole reader: prelude, lexer, parser and gate expansion into instructions.
// Figure to reach: Read at 1/30 of Scan (about 100 MB/s where Scan runs at 3 GB/s): a parser
// builds a token for every byte or two and an instruction for every line, so it cannot
// approach the raw pass. Lex should run at about twice Read.
//
// Quantum-volume programs (u3 with 17-digit angles, and cx), the largest public OpenQASM files,
// are measured on their own: the corpus file and a generated 6 MB program of the same kind,
// each with the target of 60 MB/s for Read printed beside it (target_MBps). Through Python,
// bench/qasm_read_bench.py measures the same through Circuit.from_qasm.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qasm/parser.hpp"

namespace {

namespace fs = std::filesystem;

fs::path corpus_dir() {
    fs::path root;
    if (const char* source = std::getenv("TML_SOURCE_DIR")) root = source;
    else root = fs::path(__FILE__).parent_path().parent_path();
    return root.parent_path() / "shared" / "corpus" / "qasmbench";
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void scan(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '\n'));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Every token, as the parser asks for them: a block at a time into the stream's ring.
void lex(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        qasm::TokenStream tokens(text);
        size_t count = 0;
        while (!tokens[count].is_end()) ++count;
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

constexpr double TARGET_MB_PER_S = 60;

// A quantum-volume program: layers of random pairs, each pair three times two u3 calls with
// random 17-digit angles and a cx; fixed seed.
std::string quantum_volume(unsigned qubits, size_t min_bytes) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> angle(-3.2, 3.2);
    std::string text = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[" + std::to_string(qubits) +
                       "];\ncreg meas[" + std::to_string(qubits) + "];\n";
    std::vector<unsigned> order(qubits);
    for (unsigned q = 0; q < qubits; ++q) order[q] = q;
    char line[160];
    while (text.size() < min_bytes) {
        std::shuffle(order.begin(), order.end(), random);
        for (unsigned k = 0; k + 1 < qubits; k += 2) {
            for (int repeat = 0; repeat < 3; ++repeat) {
                for (const unsigned q : {order[k], order[k + 1]}) {
                    const double a = angle(random), b = angle(random), c = angle(random);
                    std::snprintf(line, sizeof line, "u3(%.17g,%.17g,%.17g) q[%u];\n", a, b, c, q);
                    text += line;
                }
                text += "cx q[" + std::to_string(order[k]) + "],q[" + std::to_string(order[k + 1]) + "];\n";
            }
        }
    }
    for (unsigned q = 0; q < qubits; ++q)
        text += "measure q[" + std::to_string(q) + "] -> meas[" + std::to_string(q) + "];\n";
    return text;
}

void read(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto circuit = qasm::read(text);
        if (!std::holds_alternative<circuit::Circuit>(circuit)) {
            state.SkipWithError(std::get<qasm::QasmError>(circuit).message.c_str());
            break;
        }
        benchmark::DoNotOptimize(circuit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void read_with_target(benchmark::State& state, const std::string& text) {
    read(state, text);
    state.counters["target_MBps"] = TARGET_MB_PER_S;
}

const int quantum_volume_registered = [] {
    std::vector<std::pair<std::string, std::shared_ptr<std::string>>> programs;
    const fs::path dir = corpus_dir() / "large" / "QV_n100";
    if (fs::is_directory(dir)) {
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".qasm")
                programs.emplace_back("QV_n100", std::make_shared<std::string>(slurp(entry.path())));
    }
    programs.emplace_back("generated_quantum_volume_6MB",
                          std::make_shared<std::string>(quantum_volume(100, 6'000'000)));
    for (const auto& [name, text] : programs) {
        benchmark::RegisterBenchmark(("QuantumVolumeLex/" + name).c_str(),
                                     [text](benchmark::State& s) { lex(s, *text); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("QuantumVolumeRead/" + name).c_str(),
                                     [text](benchmark::State& s) { read_with_target(s, *text); })
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

// The four largest corpus programs that the reader accepts.
const int registered = [] {
    const fs::path dir = corpus_dir();
    if (!fs::is_directory(dir)) return 0;
    std::vector<std::pair<uintmax_t, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".qasm")
            files.emplace_back(entry.file_size(), entry.path());
    std::sort(files.rbegin(), files.rend());
    int count = 0;
    for (const auto& [size, path] : files) {
        if (count == 4) break;
        auto text = std::make_shared<std::string>(slurp(path));
        if (!std::holds_alternative<circuit::Circuit>(qasm::read(*text))) continue;
        const std::string name = path.stem().string();
        benchmark::RegisterBenchmark(("Scan/" + name).c_str(), [text](benchmark::State& s) { scan(s, *text); });
        benchmark::RegisterBenchmark(("Lex/" + name).c_str(), [text](benchmark::State& s) { lex(s, *text); });
        benchmark::RegisterBenchmark(("Read/" + name).c_str(), [text](benchmark::State& s) { read(s, *text); })
            ->Unit(benchmark::kMillisecond);
        ++count;
    }
    return count;
}();

}  // namespace
