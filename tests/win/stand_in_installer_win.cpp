// A stand-in for the product's installer in the update tests: writes its arguments, one a
// line, to the file its /LOG= switch names.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* log = nullptr;
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], "/LOG=", 5) == 0) log = argv[i] + 5;
  if (!log) return 3;
  std::FILE* f = std::fopen(log, "ab");
  if (!f) return 4;
  for (int i = 1; i < argc; i++) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return 0;
}
