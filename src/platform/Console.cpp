/*
 * Reads a secret byte by byte from standard input, with echo off only while it reads, and
 * overwrites its working copy before returning.
 */
#include "Console.h"

#include "platform/ConsoleEcho.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace vela {

std::optional<QByteArray> readSecretLine(const QString &prompt) {
    std::string line;
    int c = 0;
    {
        const EchoOff hidden;
        if (hidden.active()) {
            std::fputs(prompt.toLocal8Bit().constData(), stderr);
            std::fflush(stderr);
        }
        while ((c = std::getchar()) != EOF && c != '\n')
            line.push_back(char(c));
        if (hidden.active())
            std::fputc('\n', stderr);
    }
    // An empty line is an empty secret; only input that ends before any byte gives nothing.
    if (line.empty() && c == EOF)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QByteArray secret(line.data(), qsizetype(line.size()));
    std::fill(line.begin(), line.end(), '\0');
    return secret;
}

} // namespace vela
