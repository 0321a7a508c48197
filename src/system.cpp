#include "system.hpp"

#include <unistd.h>

namespace system_info {

double physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const double p = pages < 0 ? 0.0 : static_cast<double>(pages);
    const double s = page_size < 0 ? 0.0 : static_cast<double>(page_size);
    return p * s;
}

}  // namespace system_info
