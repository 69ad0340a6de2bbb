// The flag sets of every mode and the setup flags over arbitrary argument lists (words
// separated by NUL bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/options.h"
#include "app/textutil.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0)
      words.push_back(std::move(cur)), cur.clear();
    else
      cur.push_back(static_cast<char>(data[i]));
  }
  words.push_back(cur);
  {
    options o;
    flagSet fs("deskhost");
    registerDirectFlags(fs, o);
    (void)fs.parse(words);
  }
  {
    options o;
    flagSet fs("broker");
    registerBrokerFlags(fs, o);
    (void)fs.parse(words);
  }
  {
    options o;
    workerExtra w;
    flagSet fs("worker");
    registerWorkerFlags(fs, o, w);
    (void)fs.parse(words);
  }
  setupOptions out;
  bool firewall = false;
  (void)parseSetupFlags(words, setupOptions{}, out, firewall);
  std::string text(reinterpret_cast<const char*>(data), size);
  parseBitrateBps(text);
  splitArgs(text);
  return 0;
}
