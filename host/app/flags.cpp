#include "app/flags.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/log.h"

namespace norvale {
namespace {

std::string formatFloat(double v) {
  // Shortest text that reads back to the same value.
  char buf[64];
  for (int prec = 1; prec <= 17; prec++) {
    snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// Integers accept a base prefix: 0x, 0o, 0b, or a leading 0 for octal; underscores only
// with a prefix.
bool parseInteger(const std::string& text, bool isUnsigned, int64_t minV, uint64_t maxV, uint64_t& mag, bool& neg,
                  std::string& err) {
  std::string s = text;
  neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (isUnsigned) {
      err = "invalid syntax";
      return false;
    }
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(tolower(s[1]));
    if (c == 'x')
      base = 16, prefixed = true, s.erase(0, 2);
    else if (c == 'o')
      base = 8, prefixed = true, s.erase(0, 2);
    else if (c == 'b')
      base = 2, prefixed = true, s.erase(0, 2);
    else
      base = 8, prefixed = true, s.erase(0, 1);
  }
  if (s.empty()) {
    err = "invalid syntax";
    return false;
  }
  uint64_t v = 0;
  bool sawDigit = false;
  char last = 0;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || last == '_') {
        err = "invalid syntax";
        return false;
      }
      last = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      d = 99;
    if (d >= base) {
      err = "invalid syntax";
      return false;
    }
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      err = "value out of range";
      return false;
    }
    v = v * base + d;
    sawDigit = true;
    last = c;
  }
  if (!sawDigit || last == '_') {
    err = "invalid syntax";
    return false;
  }
  if (neg ? v > static_cast<uint64_t>(-(minV + 1)) + 1 : v > maxV) {
    err = "value out of range";
    return false;
  }
  mag = v;
  return true;
}

bool parseBoolText(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (s == y) return out = true, true;
  for (auto n : no)
    if (s == n) return out = false, true;
  return false;
}

}  // namespace

void flagSet::stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage) {
  *p = def;
  flags_.push_back({name, usage, kind::str, p, def, {}});
}
void flagSet::intVar(int* p, const std::string& name, int def, const std::string& usage) {
  *p = def;
  flags_.push_back({name, usage, kind::i32, p, std::to_string(def), {}});
}
void flagSet::int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  flags_.push_back({name, usage, kind::i64, p, std::to_string(def), {}});
}
void flagSet::uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage) {
  *p = def;
  flags_.push_back({name, usage, kind::u64, p, std::to_string(def), {}});
}
void flagSet::boolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  flags_.push_back({name, usage, kind::boolean, p, def ? "true" : "false", {}});
}
void flagSet::float64Var(double* p, const std::string& name, double def, const std::string& usage) {
  *p = def;
  flags_.push_back({name, usage, kind::f64, p, formatFloat(def), {}});
}

void flagSet::funcVar(const std::string& name, const std::string& def, const std::string& usage, setFn set) {
  flags_.push_back({name, usage, kind::func, nullptr, def, std::move(set)});
}

flagSet::flag* flagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool flagSet::wasSet(const std::string& name) const { return std::find(set_.begin(), set_.end(), name) != set_.end(); }

std::string flagSet::setValue(flag& f, const std::string& value) {
  std::string err;
  uint64_t mag = 0;
  bool neg = false;
  switch (f.k) {
    case kind::str:
      *static_cast<std::string*>(f.p) = value;
      return "";
    case kind::func:
      if (std::string why = f.set(value); !why.empty())
        return "invalid value " + quoteStr(value) + " for flag -" + f.name + ": " + why;
      return "";
    case kind::boolean: {
      bool b;
      if (!parseBoolText(value, b))
        return "invalid boolean value " + quoteStr(value) + " for -" + f.name + ": parse error";
      *static_cast<bool*>(f.p) = b;
      return "";
    }
    case kind::i32:
    case kind::i64:
      // int is 64 bits wide on the platforms this host is built for; a value that does
      // not fit the field is out of range.
      if (!parseInteger(value, false, f.k == kind::i32 ? INT32_MIN : INT64_MIN,
                        f.k == kind::i32 ? static_cast<uint64_t>(INT32_MAX) : static_cast<uint64_t>(INT64_MAX), mag,
                        neg, err))
        break;
      if (f.k == kind::i32)
        *static_cast<int*>(f.p) = neg ? static_cast<int>(-static_cast<int64_t>(mag)) : static_cast<int>(mag);
      else
        *static_cast<int64_t*>(f.p) = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
      return "";
    case kind::u64:
      if (!parseInteger(value, true, 0, UINT64_MAX, mag, neg, err)) break;
      *static_cast<uint64_t*>(f.p) = mag;
      return "";
    case kind::f64: {
      std::string t = value;
      t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
      char* end = nullptr;
      errno = 0;
      double d = strtod(t.c_str(), &end);
      if (t.empty() || end != t.c_str() + t.size() || isspace(static_cast<unsigned char>(t[0]))) {
        err = "invalid syntax";
        break;
      }
      if (errno == ERANGE && std::isinf(d)) {
        err = "value out of range";
        break;
      }
      *static_cast<double*>(f.p) = d;
      return "";
    }
  }
  std::string why = err == "value out of range" ? "value out of range" : "parse error";
  return "invalid value " + quoteStr(value) + " for flag -" + f.name + ": " + why;
}

std::string flagSet::parse(const std::vector<std::string>& args) {
  set_.clear();
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t hyphens = 1;
    if (s[1] == '-') {
      hyphens = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + s;
    std::string value;
    bool hasValue = false;
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") return "help";
      return "flag provided but not defined: -" + name;
    }
    if (f->k == kind::boolean) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return "flag needs an argument: -" + name;
      value = args[++i];
    }
    std::string err = setValue(*f, value);
    if (!err.empty()) return err;
    set_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return "";
}

std::string flagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const flag*> sorted;
  for (auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const flag* a, const flag* b) { return a->name < b->name; });
  for (const flag* f : sorted) {
    std::string line = "  -" + f->name;
    const char* typeName = "";
    switch (f->k) {
      case kind::str:
      case kind::func:
        typeName = "string";
        break;
      case kind::i32:
      case kind::i64:
        typeName = "int";
        break;
      case kind::u64:
        typeName = "uint";
        break;
      case kind::f64:
        typeName = "float";
        break;
      case kind::boolean:
        typeName = "";
        break;
    }
    if (*typeName) line += std::string(" ") + typeName;
    if (line.size() <= 4)
      line += "\t";
    else
      line += "\n    \t";
    std::string u = f->usage;
    for (size_t p = 0; (p = u.find('\n', p)) != std::string::npos; p += 6) u.replace(p, 1, "\n    \t");
    line += u;
    bool text = f->k == kind::str || f->k == kind::func;
    bool zero = (text && f->defText.empty()) || (f->k == kind::boolean && f->defText == "false") ||
                (!text && f->k != kind::boolean && f->defText == "0");
    if (!zero) {
      if (text)
        line += " (default " + quoteStr(f->defText) + ")";
      else
        line += " (default " + f->defText + ")";
    }
    out += line + "\n";
  }
  return out;
}

void flagSet::parseOrExit(const std::vector<std::string>& args) {
  std::string err = parse(args);
  if (err.empty()) return;
  if (err == "help") {
    std::cerr << usage();
    std::exit(0);
  }
  std::cerr << err << "\n" << usage();
  std::exit(2);
}

}  // namespace norvale
