/*
 * Turns off the console's echo of typed input for the lifetime of an object and then puts back the
 * mode it found.
 */
#include "platform/ConsoleEcho.h"

#include "platform/windows/WindowsHeaders.h"

namespace vela {

struct EchoOff::State {
    bool active = false;
    HANDLE input = nullptr;
    DWORD mode = 0;
};

EchoOff::EchoOff() : d(std::make_unique<State>()) {
    d->input = GetStdHandle(STD_INPUT_HANDLE);
    d->active =
        GetConsoleMode(d->input, &d->mode) && SetConsoleMode(d->input, d->mode & ~DWORD(ENABLE_ECHO_INPUT));
}

EchoOff::~EchoOff() {
    // Input from a pipe or file has no console mode, so nothing was changed or needs restoring.
    if (d->active)
        SetConsoleMode(d->input, d->mode);
}

bool EchoOff::active() const {
    return d->active;
}

} // namespace vela
