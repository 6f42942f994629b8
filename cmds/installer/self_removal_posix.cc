#include "cmds/installer/self_removal.h"
#include "libs/platform/fs.h"

namespace kvln::installer {

// A running program's file can be deleted here: the program keeps running.
Error RemoveRunningProgram(const std::string& program) { return fs::Remove(program); }

}  // namespace kvln::installer
