#pragma once
// Times as the program writes them down: in UTC, so that a journal, a lock
// file and a log read the same on every machine.
#include <string>

namespace korvan::util {

// ISO 8601 in UTC: "2027-01-03T23:40:01Z".
inline constexpr const char* kUtcIso = "%Y-%m-%dT%H:%M:%SZ";
// The same without separators, for a file name: "20270103T234001Z".
inline constexpr const char* kUtcCompact = "%Y%m%dT%H%M%SZ";

// Now in UTC through strftime's `format`.
std::string utc_now(const char* format = kUtcIso);

}  // namespace korvan::util
