// Folders listed by this process so far (every listDir call). Listing a
// large folder is most of what a collection pass can cost beyond its reads,
// so the tests and benchmarks that bound a pass count listings here.
#pragma once

#include <atomic>
#include <cstdint>

namespace de::platform {

inline std::atomic<uint64_t> folderListings{0};

}  // namespace de::platform
