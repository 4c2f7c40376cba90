// Exits 0 when the tool counts as many usable processors as the first argument says; started under
// an affinity narrower than the machine, so that counting the machine's cores fails.
#include "platform/Processors.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    const int counted = vela::usableProcessors();
    if (counted == std::atoi(argv[1]))
        return 0;
    std::fprintf(stderr, "usable processors: %d, expected %s\n", counted, argv[1]);
    return 1;
}
