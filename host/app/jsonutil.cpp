#include "app/jsonutil.h"

#include <limits>

namespace norvale {

namespace {
// Invalid UTF-8 becomes U+FFFD instead of an exception; "<", ">" and "&" only occur inside
// strings in the dumped text.
std::string escapeDumped(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}
}  // namespace

std::string encodeJSON(const json& v) { return escapeDumped(v.dump(-1, ' ', false, json::error_handler_t::replace)); }

std::string encodeJSON(const nlohmann::ordered_json& v) {
  return escapeDumped(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<json> parseJSON(std::string_view text, int maxDepth) {
  bool tooDeep = false;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t, json&) {
    if (depth > maxDepth) tooDeep = true;
    return !tooDeep;
  };
  json v = json::parse(text.begin(), text.end(), cb, false);
  if (tooDeep || v.is_discarded()) return std::nullopt;
  return v;
}

namespace {
const json* field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

bool readString(const json& obj, const char* key, std::string& out) {
  const json* f = field(obj, key);
  if (!f) return true;
  if (!f->is_string()) return false;
  out = f->get<std::string>();
  return true;
}

bool readBool(const json& obj, const char* key, bool& out) {
  const json* f = field(obj, key);
  if (!f) return true;
  if (!f->is_boolean()) return false;
  out = f->get<bool>();
  return true;
}

bool readInt64(const json& obj, const char* key, int64_t& out) {
  const json* f = field(obj, key);
  if (!f) return true;
  if (f->is_number_unsigned()) {
    uint64_t u = f->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (f->is_number_integer()) {
    out = f->get<int64_t>();
    return true;
  }
  return false;
}

bool readUint32(const json& obj, const char* key, uint32_t& out) {
  int64_t v = out;
  if (!readInt64(obj, key, v)) return false;
  if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool readFloat(const json& obj, const char* key, double& out) {
  const json* f = field(obj, key);
  if (!f) return true;
  if (!f->is_number()) return false;
  out = f->get<double>();
  return true;
}

}  // namespace norvale
