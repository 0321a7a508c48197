// A throw-away directory tree standing in for the root of the file system, for the code that
// reads system files under a root it is given, and the real file a test compares readings with.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

class FakeRoot {
public:
    FakeRoot() {
        static std::atomic<int> serial{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("tml-root-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    FakeRoot(const FakeRoot&) = delete;
    FakeRoot& operator=(const FakeRoot&) = delete;
    ~FakeRoot() { std::filesystem::remove_all(dir_); }

    void write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path path = dir_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string path(const std::string& relative = "") const { return (dir_ / relative).string(); }
    std::string root() const { return dir_.string(); }

private:
    std::filesystem::path dir_;
};

// What the machine's MemAvailable says, read as the kernel writes it; none without it.
inline std::optional<double> mem_available() {
    std::ifstream in("/proc/meminfo");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const std::size_t at = text.find("MemAvailable:");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(text.substr(at + std::string("MemAvailable:").size())) * 1024;
}
