// The extension phase: the two companion extensions in the profile folder.
#include "cmds/installer/run.h"

namespace kvln::installer {

Error extensionPhase(Run&) { return Error(); }

}  // namespace kvln::installer
