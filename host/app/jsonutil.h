// JSON as the host writes it: sorted keys, no spaces, <, > and & escaped.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace norvale {

using json = nlohmann::json;

std::string encodeJSON(const json& v);
// The same for an object whose keys keep the order they were set in.
std::string encodeJSON(const nlohmann::ordered_json& v);

// Parses one JSON text; nullopt when it is not JSON, nests deeper than maxDepth, or is
// followed by anything but white space.
std::optional<json> parseJSON(std::string_view text, int maxDepth = 64);

// Typed field readers in the manner of a struct decode: a missing key or null leaves the
// value untouched and succeeds; a value of the wrong type fails.
bool readString(const json& obj, const char* key, std::string& out);
bool readBool(const json& obj, const char* key, bool& out);
bool readInt64(const json& obj, const char* key, int64_t& out);
bool readUint32(const json& obj, const char* key, uint32_t& out);
bool readFloat(const json& obj, const char* key, double& out);

}  // namespace norvale
