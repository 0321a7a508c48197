// Questions to the operating system that every layer may ask.
#pragma once

namespace system_info {

// Physical pages times page size, in bytes (a negative answer counts as 0). Limits on memory that
// user input can ask for are sized from it.
double physical_memory();

}  // namespace system_info
