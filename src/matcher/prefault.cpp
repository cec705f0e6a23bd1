/*
 * Has Linux populate the whole pages inside a large buffer through madvise, and does nothing
 * elsewhere.
 */
#include "matcher/prefault.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
// System headers may lack the constant even where the running kernel knows it.
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

void prefault_for_writing(void* data, std::size_t bytes) {
#if defined(__linux__)
    constexpr std::size_t kWorthACall = std::size_t(1) << 20;
    if (bytes < kWorthACall) return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Start rounds up and end down, leaving out partly covered pages: with 4096-byte pages,
    // address 5000 starts at 8192.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}
