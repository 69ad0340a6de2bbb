#include "options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace norvale::capture {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The backend names are ASCII; no non-ASCII character lower-cases to one of
// their letters except the Kelvin sign, which is handled for completeness.
std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
        static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out.push_back('k');  // U+212A KELVIN SIGN
      i += 2;
      continue;
    }
    out.push_back(c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c));
  }
  return out;
}

// Reads a decimal floating-point number that spans the whole text.
std::optional<double> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string buf(text);
  if (isSpace(buf.front())) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return std::nullopt;
  // strtod also takes hexadecimal forms, infinities and NaN; only decimal numbers count.
  for (char c : buf) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'))
      return std::nullopt;
  }
  return v;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint32_t> parseU32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool parseFlag(std::string_view text) { return !(text == "0" || text == "false"); }

std::optional<std::uint32_t> parseBitrate(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return std::nullopt;
  double scale = 0;
  char last = text.back();
  if (last == 'm' || last == 'M') scale = 1000000.0;
  if (last == 'k' || last == 'K') scale = 1000.0;
  if (scale == 0) return parseU32(text);
  auto number = parseDecimal(text.substr(0, text.size() - 1));
  if (!number) return std::nullopt;
  double product = *number * scale;
  if (std::isnan(product) || product <= 0) return 0u;
  if (product >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(product);
}

ParsedArguments parseArguments(const std::vector<std::string>& args) {
  ParsedArguments result;
  for (const auto& a : args) {
    if (a == "--list-displays") {
      result.listDisplays = true;
      return result;
    }
  }
  CaptureOptions& o = result.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    enum class Kind { Text, Lower, U32, Bitrate, Flag } kind;
    std::string* text = nullptr;
    std::uint32_t* number = nullptr;
    bool* flag = nullptr;
    if (name == "--backend") {
      kind = Kind::Lower;
      text = &o.backend;
    } else if (name == "--rc") {
      kind = Kind::Text;
      text = &o.rateControl;
    } else if (name == "--fps") {
      kind = Kind::U32;
      number = &o.fps;
    } else if (name == "--max-width") {
      kind = Kind::U32;
      number = &o.maxWidth;
    } else if (name == "--display") {
      kind = Kind::U32;
      number = &o.display;
    } else if (name == "--threads") {
      kind = Kind::U32;
      number = &o.threads;
    } else if (name == "--vbv-ms") {
      kind = Kind::U32;
      number = &o.vbvMs;
    } else if (name == "--bitrate") {
      kind = Kind::Bitrate;
      number = &o.bitrate;
    } else if (name == "--peak-max") {
      kind = Kind::Bitrate;
      number = &o.peakMax;
    } else if (name == "--cursor") {
      kind = Kind::Flag;
      flag = &o.cursor;
    } else if (name == "--idle-skip") {
      kind = Kind::Flag;
      flag = &o.idleSkip;
    } else if (name == "--ltr") {
      kind = Kind::Flag;
      flag = &o.ltr;
    } else if (name == "--frame-skip") {
      kind = Kind::Flag;
      flag = &o.frameSkip;
    } else {
      result.unknown.push_back(name);
      continue;
    }
    if (i + 1 >= args.size()) break;  // an option without its value ends parsing
    const std::string& value = args[++i];
    switch (kind) {
      case Kind::Text:
        *text = value;
        break;
      case Kind::Lower:
        *text = lowerCase(value);
        break;
      case Kind::U32:
        if (auto v = parseU32(value)) *number = *v;
        break;
      case Kind::Bitrate:
        if (auto v = parseBitrate(value)) *number = *v;
        break;
      case Kind::Flag:
        *flag = parseFlag(value);
        break;
    }
  }
  if (o.fps == 0) o.fps = 1;
  if (o.fps > 240) o.fps = 240;
  return result;
}

}  // namespace norvale::capture
