// Holds a file open as the platform layer holds a package (on Windows shared for reading only, so
// that nobody can rename, replace or delete it), says "held" once it does, and lets go after WAIT_MS:
//   hold_file PATH WAIT_MS
#include "platform/HeldFile.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char *argv[]) {
    if (argc < 3)
        return 2;
    QString error;
    const std::unique_ptr<vela::HeldFile> held =
        vela::HeldFile::open(QString::fromLocal8Bit(argv[1]), &error);
    if (!held) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[2])));
    return 0;
}
