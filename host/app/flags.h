// A command-line flag set: one or two leading hyphens, "=value" or (for non-boolean
// flags) the next argument, a boolean alone means true, parsing stops at the first
// argument that is not a flag.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace norvale {

class flagSet {
 public:
  explicit flagSet(std::string name) : name_(std::move(name)) {}

  void stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage);
  void intVar(int* p, const std::string& name, int def, const std::string& usage);
  void int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage);
  void boolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void float64Var(double* p, const std::string& name, double def, const std::string& usage);
  // A flag whose value is handed to `set`, which returns "" or why the value is refused.
  // The default is only shown in the usage listing; `set` is not called with it.
  using setFn = std::function<std::string(const std::string&)>;
  void funcVar(const std::string& name, const std::string& def, const std::string& usage, setFn set);

  // Parses args. Returns "" on success, "help" when -h or -help was asked for and is not
  // a defined flag, or the error text.
  [[nodiscard]] std::string parse(const std::vector<std::string>& args);

  // Flags that appeared on the command line, by name.
  bool wasSet(const std::string& name) const;
  // Arguments left after the first non-flag.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of NAME:" and every flag with its type, help text and default.
  std::string usage() const;

  // For the direct, broker and worker flag sets: on an error prints it and the usage to
  // standard error and exits 2; on help prints the usage and exits 0.
  void parseOrExit(const std::vector<std::string>& args);

 private:
  enum class kind { str, i32, i64, u64, boolean, f64, func };
  struct flag {
    std::string name;
    std::string usage;
    kind k;
    void* p;
    std::string defText;
    setFn set;
  };
  flag* find(const std::string& name);
  std::string setValue(flag& f, const std::string& value);

  std::string name_;
  std::vector<flag> flags_;
  std::vector<std::string> set_;
  std::vector<std::string> rest_;
};

}  // namespace norvale
