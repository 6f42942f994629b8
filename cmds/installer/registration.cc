// Native messaging host registration: the host manifest and the registry.
#include "cmds/installer/run.h"

namespace kvln::installer {

Error registrationPhase(Run&) { return Error(); }

}  // namespace kvln::installer
