// Child processes are not how Windows shows this program's dialogs (the task dialog runs
// in this process, and watches the answer channel itself), so of processo.h the Windows
// build has only what ends with the host.
#include "dialogo/processo.h"

namespace kov::processo {

void encerrarFilhoComOHost() {}

void encerrarFilho() {}

}  // namespace kov::processo
