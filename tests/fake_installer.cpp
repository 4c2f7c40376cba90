// Stands in for an installer in the installer tests:
//   fake_installer STATE CODES WAIT_MS [options as msiexec gets them...]
// CODES is a comma-separated list: run n (counted by the lines in STATE) exits with its n-th code, the
// last one once the list is used up ("1618,0": busy once, then done). Each run waits WAIT_MS, then adds
// a line with its arguments to STATE, so that a run that was not killed leaves its trace.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char *argv[]) {
    if (argc < 4)
        return 2;
    const std::string state = argv[1];
    std::vector<unsigned long> codes;
    for (std::string list = argv[2]; !list.empty();) {
        const std::size_t comma = list.find(',');
        codes.push_back(std::stoul(list.substr(0, comma)));
        list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
    }
    std::size_t runs = 0;
    {
        std::ifstream earlier(state);
        for (std::string line; std::getline(earlier, line);)
            ++runs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
    {
        std::ofstream trace(state, std::ios::app);
        for (int i = 4; i < argc; ++i)
            trace << (i > 4 ? "\t" : "") << argv[i];
        trace << '\n';
    }
    const unsigned long code = codes.empty() ? 0 : codes[runs < codes.size() ? runs : codes.size() - 1];
    // An exit status carries 8 bits on POSIX systems; the platform's stand-in reads the rest here.
    if (const char *codeFile = std::getenv("VELA_EXIT_CODE_FILE")) {
        std::ofstream out(codeFile, std::ios::trunc);
        out << code << '\n';
    }
    return static_cast<int>(code);
}
