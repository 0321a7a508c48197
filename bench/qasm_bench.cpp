// Reading speed of the OpenQASM reader on the largest QASMBench programs, in bytes of source
// per second. Each file is measured three ways:
//   Scan  - one pass that counts line feeds: the memory-speed ceiling for touching the text;
//   Lex   - the lexer alone;
//   Read  - the whole reader: prelude, lexer, parser and gate expansion into instructions.
// Figure to reach: Read at 1/30 of Scan (about 100 MB/s where Scan runs at 3 GB/s): a parser
// builds a token for every byte or two and an instruction for every line, so it cannot
// approach the raw pass. Lex should run at about twice Read.
#include <benchmark/benchmark.h>

#include <algorithm>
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

void lex(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto tokens = qasm::lex(text);
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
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
