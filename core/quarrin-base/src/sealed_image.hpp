#pragma once
// The sealed copy of a program that a closed start runs (spawn.cpp for a child, closed_start.cpp
// for the program itself).
#include <string>

namespace quarrin::detail {

// A sealed copy in memory of the regular file open for reading on `source`, named `name`, that
// its owner (this user) may execute but not read; close-on-exec. -1 when there is no point (this
// user reads every file, the copy too) or the system does not allow one.
int sealed_copy(int source, const std::string& name);

}  // namespace quarrin::detail
