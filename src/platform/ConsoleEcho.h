#pragma once

#include <memory>

namespace vela {

// Turns echo off on standard input for as long as it lives, when that input is a terminal.
// One implementation per system (portable/ConsoleEchoPosix.cpp, windows/ConsoleEchoWindows.cpp).
class EchoOff {
public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

    bool active() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace vela
