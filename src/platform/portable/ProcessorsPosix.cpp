#include "platform/Processors.h"

#include <algorithm>
#include <sched.h>
#include <thread>

namespace vela {

int usableProcessors() {
    // A set large enough for any machine this runs on; sched_getaffinity fails with EINVAL when the
    // kernel's is larger, and the machine's count is the answer then.
    constexpr int kMostCpus = 4096;
    cpu_set_t *set = CPU_ALLOC(kMostCpus);
    int count = 0;
    if (set) {
        const size_t size = CPU_ALLOC_SIZE(kMostCpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0)
            count = CPU_COUNT_S(size, set);
        CPU_FREE(set);
    }
    if (count <= 0)
        count = int(std::thread::hardware_concurrency());
    return std::max(1, count);
}

} // namespace vela
