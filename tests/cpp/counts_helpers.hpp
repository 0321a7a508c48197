// Counts read as a map from outcome string to shots, as Python sees them, so that tests can
// compare them with a table of expected outcomes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/counts.hpp"

namespace counts_helpers {

using CountMap = std::map<std::string, uint64_t>;

inline CountMap as_map(const simulator::Counts& counts) {
    CountMap out;
    for (std::size_t i = 0; i < counts.size(); ++i) out.emplace(counts.text(i), counts.shots[i]);
    return out;
}

}  // namespace counts_helpers
