#include "cmds/installer/self_removal.h"

namespace kvln::installer {

// A running program's file can be deleted here: the program keeps running,
// and the commit deletes what was set aside.
Error RemoveRunningProgram(Run& run, const std::string& program) {
  return run.transaction.SetAside(program);
}

}  // namespace kvln::installer
