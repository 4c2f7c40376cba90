#include "platform/Processors.h"

#include "platform/windows/WindowsHeaders.h"

#include <algorithm>
#include <bitset>
#include <thread>

namespace vela {

int usableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return std::max<int>(1, int(std::bitset<sizeof(DWORD_PTR) * 8>(process).count()));
    // Both masks are 0 for a process whose threads span several processor groups: it may use them all.
    const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (all > 0)
        return int(all);
    return std::max(1, int(std::thread::hardware_concurrency()));
}

} // namespace vela
