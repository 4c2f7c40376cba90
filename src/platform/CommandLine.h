#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vela::cmdline {

// Windows hands a program one command-line string; the program's C runtime (and CommandLineToArgvW)
// splits it again. These build that string so that the split gives back exactly the arguments we
// meant. No shell is involved, so cmd.exe's metacharacters need no escaping.

// One argument, quoted only when it has to be: empty, or holding a blank, tab, newline, vertical tab
// or double quote. Backslashes are doubled only where they precede a quote.
std::wstring quoteArgument(std::wstring_view argument);

// The program's own name follows simpler rules (no escapes at all), so it is only wrapped in quotes
// when it holds a blank or tab. nullopt when the line cannot be expressed: an empty program, a
// program holding a double quote, or a NUL anywhere.
std::optional<std::wstring> buildCommandLine(std::wstring_view program,
                                             const std::vector<std::wstring> &arguments);

} // namespace vela::cmdline
