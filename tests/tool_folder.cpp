// Prints the tool's own folder as the platform layer has it, then why the default stands in (an
// empty line when the system named it):
//   tool_folder
#include "platform/InstallRoot.h"

#include <cstdio>

int main() {
    const vela::ToolFolder &folder = vela::toolFolder();
    std::printf("%s\n%s\n", folder.path.toUtf8().constData(), folder.defaultsNote.toUtf8().constData());
    return 0;
}
