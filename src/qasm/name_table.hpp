// A fixed set of short names (gate names, keywords) looked up once per statement: one hash of
// the name and a probe or two in a table of SLOTS entries, instead of comparing texts one by
// one or hashing through std::unordered_map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace qasm {

template <class Value, size_t SLOTS>
class NameTable {
    static_assert((SLOTS & (SLOTS - 1)) == 0, "SLOTS is a power of two");

public:
    // Adds a name (the text must outlive the table); a name already present keeps its value.
    // Fails if the table would become more than half full.
    void insert(std::string_view name, Value value) {
        error::check(++count_ <= SLOTS / 2, "name table has room");
        for (size_t i = slot_of(name);; i = (i + 1) & (SLOTS - 1)) {
            if (!slots_[i].used) {
                slots_[i] = Slot{name, value, true};
                return;
            }
            if (slots_[i].name == name) return;
        }
    }

    const Value* find(std::string_view name) const {
        for (size_t i = slot_of(name);; i = (i + 1) & (SLOTS - 1)) {
            if (!slots_[i].used) return nullptr;
            if (slots_[i].name == name) return &slots_[i].value;
        }
    }

private:
    struct Slot {
        std::string_view name;
        Value value{};
        bool used = false;
    };
    std::array<Slot, SLOTS> slots_{};
    size_t count_ = 0;

    // FNV-1a over the bytes, with the high bits folded down into the slot index.
    static size_t slot_of(std::string_view name) {
        uint64_t h = 0xcbf29ce484222325ULL;
        for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        return static_cast<size_t>(h ^ (h >> 32)) & (SLOTS - 1);
    }
};

}  // namespace qasm
