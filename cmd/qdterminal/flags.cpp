/*
 * Keeps named string and boolean flags and parses an argument list into them. Registering a flag
 * returns a pointer to storage the set owns, and parsing writes through that same pointer, so
 * callers register, parse, then read. Parsing ends at the first argument that is not a flag and
 * keeps the remainder; on an error, flags already set stay changed.
 */
#include "cmd/qdterminal/flags.hpp"

#include <memory>

namespace qdterminal {

namespace {
bool ParseBool(const std::string& v, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}
}  // namespace

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // Each value gets its own allocation, so pointers handed out earlier stay valid as strings_
  // grows. def is copied here because it is moved from below.
  strings_.push_back(std::make_unique<std::string>(def));
  Flag f;
  f.usage = std::move(usage);
  f.def = std::move(def);
  f.s = strings_.back().get();
  flags_[name] = f;
  return f.s;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  bools_.push_back(std::make_unique<bool>(def));
  Flag f;
  f.is_bool = true;
  f.usage = std::move(usage);
  f.def = def ? "true" : "false";
  f.b = bools_.back().get();
  flags_[name] = f;
  return f.b;
}

bool FlagSet::Set(Flag& f, const std::string& name, const std::string& value) {
  if (f.is_bool) {
    bool v;
    if (!ParseBool(value, v)) {
      error_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
      return false;
    }
    *f.b = v;
  } else {
    *f.s = value;
  }
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Rejects "---x" (name "-x") and "-=v" (name "=v").
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=': "-e=a=b" gives "a=b", and "-e=" gives an empty value without taking
    // the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: "-b false" sets b to true, then parsing stops at
    // "false".
    if (f.is_bool && !has_value) {
      *f.b = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // Taken as it stands, even with a leading dash: "-e -x" sets e to "-x".
      value = args[++i];
    }
    if (!Set(f, name, value)) return Outcome::Error;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // Only a boolean with a name of at most one byte fits ("  -b" is 4), so its usage stays on the
    // same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    bool zero = f.is_bool ? f.def == "false" : f.def.empty();
    if (!zero) line += f.is_bool ? " (default " + f.def + ")" : " (default \"" + f.def + "\")";
    out += line + "\n";
  }
  return out;
}

}  // namespace qdterminal
