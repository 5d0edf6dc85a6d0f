// winsim opened, winsim file-dialogs, winsim file-dialog: what the machine's
// programs asked the shell to open, the file dialogs they showed, and the
// answer a person would give the next one.
#include <cstdio>
#include <string>

#include "platform/machine/machine.h"
#include "platform/shell/sim_filedialog.h"
#include "platform/shell/sim_shellexec.h"
#include "platform/tools/tool.h"

namespace winsim::tool {
namespace {

const char* const kAnswerUsage =
    "file-dialog choose PATH [--keep] | file-dialog cancel\n"
    "    answers the session's next file dialog (or the open one): OK with PATH typed in (a name alone\n"
    "    is taken in the dialog's folder; --keep answers No to replacing a file), or Cancel";

int Opened(const Args& args) {
    if (!args.empty()) {
        if (args.size() == 1 && args[0] == "clear") {
            shell::ClearOpenedItems();
            return 0;
        }
        return Usage("opened [clear]");
    }
    for (const auto& o : shell::OpenedItems())
        printf("%lu  %s  %s%s%s  -> %s  with %s\n", o.processId, Narrow(o.verb).c_str(), Narrow(o.file).c_str(),
               o.parameters.empty() ? "" : "  ", Narrow(o.parameters).c_str(), Narrow(o.target).c_str(),
               Narrow(o.handler).c_str());
    return 0;
}

int Dialogs(const Args& args) {
    if (!args.empty()) return Usage("file-dialogs");
    printf("%s", shell::SessionFileDialogsText().c_str());
    return 0;
}

int Answer(const Args& args) {
    shell::FileDialogAnswer a;
    if (args.size() == 1 && args[0] == "cancel") {
        a.kind = shell::FileDialogAnswer::Cancel;
    } else if ((args.size() == 2 || (args.size() == 3 && args[2] == "--keep")) && args[0] == "choose") {
        a.kind = shell::FileDialogAnswer::Choose;
        a.path = Widen(args[1]);
        a.replace = args.size() == 2;
    } else {
        return Usage(kAnswerUsage);
    }
    return Report(shell::AnswerFileDialog(a), "cannot write the answer", "file-dialog");
}

Registration g_opened("opened",
                      "opened [clear]\n    what the machine's programs asked the shell to open: verb, file, "
                      "parameters, what was found and what would open it",
                      Opened);
Registration g_dialogs("file-dialogs", "file-dialogs\n    the file dialogs the session's programs showed, and their outcome",
                       Dialogs);
Registration g_answer("file-dialog", kAnswerUsage, Answer);

}  // namespace
}  // namespace winsim::tool
