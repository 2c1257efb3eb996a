// Command-line flags in the usual single-dash style: `-name value`,
// `-name=value`, one or two dashes alike; a bool flag alone means true.
// Parsing stops at the first argument that is not a flag, or after "--".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qdterminal {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The returned pointers stay valid for the life of the set.
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program name). On Error, ErrorText() says why,
  // in the parser's words ("flag provided but not defined: -x").
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& ErrorText() const { return error_; }
  const std::vector<std::string>& Args() const { return rest_; }

  // The flags' defaults, sorted by name, in the standard listing:
  //   "  -log-level string\n    \tLog level: ...\n"
  std::string Defaults() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string usage;
    std::string def;
    std::string* s = nullptr;
    bool* b = nullptr;
  };
  bool Set(Flag& f, const std::string& name, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace qdterminal
