// A private current-user registry hive for one test program, and readers and
// writers of string values for checking and preparing it.
#ifndef KVLN_PLATFORM_TESTING_SCRATCH_REGISTRY_H_
#define KVLN_PLATFORM_TESTING_SCRATCH_REGISTRY_H_

#include <memory>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace kvln::testing {

// While it lives, HKEY_CURRENT_USER of this process is a fresh, empty hive:
// on Windows the predefined key is redirected (RegOverridePredefKey) to a new
// key under the real hive, deleted with everything in it at the end; on the
// native build XDG_CONFIG_HOME points at a scratch folder, and its previous
// value is restored at the end. One at a time per process, on the main
// thread; aborts the program when the hive cannot be set up (fixtures only).
class ScratchRegistry {
 public:
  ScratchRegistry();
  ~ScratchRegistry();
  ScratchRegistry(const ScratchRegistry&) = delete;
  ScratchRegistry& operator=(const ScratchRegistry&) = delete;

  // The string value `name` ("" for the default value) of the key `path`
  // under HKEY_CURRENT_USER. On Windows the value must be REG_SZ whose data
  // holds the text and exactly one terminating NUL; anything else is an
  // error naming what was found. A missing key or value is kNotFound. On the
  // native build a value is the file `name` ("(Default)"; one that starts
  // with "(" with another in front) in the key's folder.
  Result<std::string> ReadStringValue(std::string_view path, std::string_view name) const;

  // Sets the string value `name` ("" for the default value) of the key
  // `path`, creating the key (fixtures).
  Error WriteStringValue(std::string_view path, std::string_view name, std::string_view text) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_SCRATCH_REGISTRY_H_
