/*
 * Builds the one string that a Windows program splits into its arguments again. buildCommandLine()
 * puts the program first, then a blank and quoteArgument()'s text for each argument, and gives up
 * at a NUL, where the system would take the string to end.
 */
#include "CommandLine.h"

namespace vela::cmdline {

namespace {

bool needsQuotes(std::wstring_view argument) {
    return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
}

} // namespace

std::wstring quoteArgument(std::wstring_view argument) {
    if (!needsQuotes(argument))
        return std::wstring(argument);

    std::wstring out;
    out.reserve(argument.size() + 2);
    out.push_back(L'"');
    // Backslashes are held back until the next character shows whether they precede a quote: the
    // one in C:\a b stays single, while the one in a\"b becomes three before the quote.
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // 2n backslashes + \" read back as n backslashes and a literal quote.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Before the closing quote the backslashes must be doubled, or the last would escape it.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

std::optional<std::wstring> buildCommandLine(std::wstring_view program,
                                             const std::vector<std::wstring> &arguments) {
    // The view is given its length, 2, because the NUL to search for would otherwise end the
    // literal.
    if (program.empty() || program.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring_view::npos)
        return std::nullopt;

    std::wstring line;
    if (program.find_first_of(L" \t") != std::wstring_view::npos) {
        line.push_back(L'"');
        line.append(program);
        line.push_back(L'"');
    } else {
        line.append(program);
    }
    for (const std::wstring &argument : arguments) {
        if (argument.find(L'\0') != std::wstring::npos)
            return std::nullopt;
        line.push_back(L' ');
        line.append(quoteArgument(argument));
    }
    return line;
}

} // namespace vela::cmdline
