/*
 * Asks Linux how many cores and how much memory the process may use, and steers how freed memory
 * goes back to the system. The core and memory limits combine what the machine reports with the
 * control group's limit, version 2 files first and version 1 as the fallback, and take the
 * smaller. The memory functions return 0 when the system gives no answer, so callers must treat 0
 * as unknown.
 */
#include "collection/system_resources.h"

#include <malloc.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

namespace {

// The first number of a one-line control-group file; false when it is absent
// or says "max" (no limit).
bool read_cgroup_number(const char* path, double& value) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max") return false;
    try {
        std::size_t used = 0;
        value = std::stod(word, &used);
        // The whole word has to be a number: "12x" parses as 12 but is refused.
        return used == word.size();
    } catch (...) {
        return false;
    }
}

// CPU quota in cores (v2 "cpu.max": quota period; v1: cfs quota and period).
bool cgroup_cpu_quota(double& cores) {
    // A line "150000 100000" gives 1.5 cores. Once this file has been read, its answer is final
    // and version 1 is not consulted.
    std::ifstream v2("/sys/fs/cgroup/cpu.max");
    std::string quota;
    double period = 0;
    if (v2 >> quota >> period) {
        if (quota == "max" || period <= 0) return false;
        try {
            cores = std::stod(quota) / period;
        } catch (...) {
            return false;
        }
        return cores > 0;
    }
    double q = 0, p = 0;
    // A version 1 quota of -1 means no limit and fails the q > 0 test.
    if (read_cgroup_number("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", q) &&
        read_cgroup_number("/sys/fs/cgroup/cpu/cpu.cfs_period_us", p) && q > 0 && p > 0) {
        cores = q / p;
        return true;
    }
    return false;
}

}  // namespace

int available_cores() {
    int cores = 0;
    cpu_set_t set;
    // The affinity mask counts the cores this process may run on, which can be fewer than the
    // machine has.
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    if (cores <= 0) cores = 1;
    double quota = 0;
    // A fractional quota is rounded up: 8 cores with a quota of 1.5 give 2, and a quota of 0.5
    // still gives 1.
    if (cgroup_cpu_quota(quota)) cores = std::min(cores, std::max(1, static_cast<int>(std::ceil(quota))));
    return cores;
}

std::size_t available_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    double bytes = pages > 0 && page_size > 0 ? static_cast<double>(pages) * static_cast<double>(page_size) : 0.0;
    double limit = 0;
    // v1 reports "no limit" as a huge number; taking the minimum handles both.
    if (read_cgroup_number("/sys/fs/cgroup/memory.max", limit) ||
        read_cgroup_number("/sys/fs/cgroup/memory/memory.limit_in_bytes", limit)) {
        // When the physical size is unknown (0), the limit alone is used.
        if (limit > 0 && (bytes == 0 || limit < bytes)) bytes = limit;
    }
    // Converting a double beyond the range of size_t is undefined, so the value is capped well
    // below it first.
    const double cap = static_cast<double>(std::numeric_limits<std::size_t>::max() / 2);
    return static_cast<std::size_t>(std::min(bytes, cap));
}

std::size_t current_resident_memory() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long pages = 0, resident = 0;
    const bool read = std::fscanf(f, "%llu %llu", &pages, &resident) == 2;
    std::fclose(f);
    const long page = sysconf(_SC_PAGESIZE);
    return read && page > 0 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(page) : 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELLANOR_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PELLANOR_OWN_ALLOCATOR 0
#endif
#endif
#ifndef PELLANOR_OWN_ALLOCATOR
// Sanitizers replace malloc with their own, so the tuning below is compiled out under them.
#define PELLANOR_OWN_ALLOCATOR 1
#endif

void return_large_buffers_to_the_system() {
#if PELLANOR_OWN_ALLOCATOR && defined(M_MMAP_THRESHOLD)
    // Setting the threshold also turns off glibc's automatic raising of it, so blocks from 256 KiB
    // up keep being mapped separately and go back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void trim_freed_memory() {
#if PELLANOR_OWN_ALLOCATOR && defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::size_t peak_resident_memory() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;  // Linux reports KiB
}
