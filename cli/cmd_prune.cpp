// evornscheduler result prune: old results and their run directories go.
#include "common.h"

namespace cli {

// The retention code of the engine is not in this tree yet; the command
// comes with it.
void addPruneCommand(CLI::App* pResult) { (void)pResult; }

}  // namespace cli
