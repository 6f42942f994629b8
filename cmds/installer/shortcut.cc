// The desktop shortcut phase.
#include "cmds/installer/run.h"

namespace kvln::installer {

Error shortcutPhase(Run&) { return Error(); }

}  // namespace kvln::installer
