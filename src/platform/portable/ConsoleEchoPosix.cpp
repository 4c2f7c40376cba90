/*
 * Hides typed characters on standard input while an EchoOff object lives, then restores the saved
 * terminal mode.
 */
#include "platform/ConsoleEcho.h"

#include <termios.h>
#include <unistd.h>

namespace vela {

struct EchoOff::State {
    bool active = false;
    termios mode{};
};

EchoOff::EchoOff() : d(std::make_unique<State>()) {
    // False when input is a pipe or a file; the destructor then changes nothing.
    d->active = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &d->mode) == 0;
    if (d->active) {
        termios quiet = d->mode;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        d->active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
}

EchoOff::~EchoOff() {
    if (d->active)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &d->mode);
}

bool EchoOff::active() const {
    return d->active;
}

} // namespace vela
