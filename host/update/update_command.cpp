// deskhost update check|download: one JSON line on standard output.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/flags.h"
#include "app/jsonutil.h"
#include "app/options.h"
#include "update/update.h"

namespace norvale {

namespace {

constexpr const char* updateUsage = "usage: update check [--url URL] | update download --dir DIR [--url URL]";

void printResult(const nlohmann::ordered_json& v) { std::cout << encodeJSON(v) << "\n" << std::flush; }

}  // namespace

int updateCommand(const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "" : args[0];
  if (sub != "check" && sub != "download") {
    std::cerr << updateUsage << "\n";
    return 2;
  }
  std::string url, dir;
  flagSet fs("update " + sub);
  fs.stringVar(&url, "url", defaultUpdateURL, "signed update manifest");
  fs.stringVar(&dir, "dir", "", "download directory");
  std::string perr = fs.parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (perr.empty() && sub == "download" && dir.empty()) perr = "update download: --dir is required";
  if (!perr.empty()) {
    if (perr != "help") std::cerr << perr << "\n";
    std::cerr << updateUsage << "\n";
    return 2;
  }

  nlohmann::ordered_json res;
  res["current"] = hostVersion;
  res["platform"] = platformKey;
  std::optional<hostupdate::Release> rel;
  std::string err = hostupdate::Check(hostupdate::Context::withTimeout(std::chrono::seconds(60)),
                                      hostupdate::defaultClient(), url, rel);
  bool available = rel && hostupdate::IsNewer(rel->Version, hostVersion);
  if (rel) {
    res["latest"] = rel->Version;
    if (!rel->Notes.empty()) res["notes"] = rel->Notes;
    res["size"] = rel->Size;
  }
  res["available"] = available;
  if (!err.empty()) {
    res["error"] = err;
    printResult(res);
    return 1;
  }
  if (sub == "check") {
    printResult(res);
    return 0;
  }
  if (!available) {
    res["error"] = "no newer release to download";
    printResult(res);
    return 1;
  }
  std::string path;
  err = hostupdate::Download(hostupdate::Context::withTimeout(std::chrono::minutes(20)), hostupdate::defaultClient(),
                             *rel, dir, path);
  if (!err.empty()) {
    res["error"] = err;
    printResult(res);
    return 1;
  }
  res["path"] = path;
  printResult(res);
  return 0;
}

bool runUpdateCommand(const std::vector<std::string>& args, int& code) {
  if (args.empty() || args[0] != "update") return false;
  code = updateCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  return true;
}

}  // namespace norvale
