// Environment variables set for one test and put back afterwards.
#ifndef KVLN_PLATFORM_TESTING_SCOPED_ENV_H_
#define KVLN_PLATFORM_TESTING_SCOPED_ENV_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvln::testing {

// Sets or removes environment variables of the process and, on destruction,
// puts back what was there before, last change first. On Windows it edits
// the environment that GetEnvironmentVariableW reads. The test's thread only.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
  }

  void Set(const std::string& name, const std::string& value) {
    saved_.emplace_back(name, Get(name));
    Put(name, value);
  }
  void Unset(const std::string& name) {
    saved_.emplace_back(name, Get(name));
    Put(name, std::nullopt);
  }

 private:
  // The variable's value; nothing when it is unset.
  static std::optional<std::string> Get(const std::string& name);
  // Sets the variable, or removes it for nothing.
  static void Put(const std::string& name, const std::optional<std::string>& value);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_SCOPED_ENV_H_
