// The process tests' child. Modes (first argument):
//   echo               copies standard input to standard output until it ends
//   args ...           prints its arguments, one a line
//   exit N             writes "bye" to standard error and exits with N
//   handle V           writes "handle ok" through the inherited handle V, or "handle bad"
//                      to standard output when V is not a handle of this process
//   probe V            prints "inherited" when V is a handle of this process, else "absent"
//   hang               waits forever
//   clip               opens the clipboard, prints "open" and holds it until standard input ends
//   worker ... --audio-out-handle V
//                      a stand-in worker: writes its arguments (joined with "|") to standard
//                      error, and for "--probe W" among them whether W is inherited; then
//                      copies standard input to standard output and to the handle V
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
      std::fwrite(buf, 1, n, stdout);
      std::fflush(stdout);
    }
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; i++) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (mode == "exit" && argc > 2) {
    std::fputs("bye\n", stderr);
    return std::atoi(argv[2]);
  }
  if ((mode == "handle" || mode == "probe") && argc > 2) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
    DWORD flags = 0;
    bool valid = GetHandleInformation(h, &flags) != 0;
    if (mode == "probe") {
      std::puts(valid ? "inherited" : "absent");
      return 0;
    }
    DWORD w = 0;
    if (!valid || !WriteFile(h, "handle ok", 9, &w, nullptr)) {
      std::puts("handle bad");
      return 2;
    }
    return 0;
  }
  if (mode == "clip") {
    if (!OpenClipboard(nullptr)) return 3;
    std::puts("open");
    std::fflush(stdout);
    char buf[64];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {}
    CloseClipboard();
    return 0;
  }
  if (mode == "worker") {
    std::string joined;
    HANDLE audio = nullptr;
    for (int i = 2; i < argc; i++) {
      joined += std::string(i > 2 ? "|" : "") + argv[i];
      if (i + 1 >= argc) continue;
      HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[i + 1], nullptr, 10)));
      DWORD flags = 0;
      if (std::string(argv[i]) == "--audio-out-handle") audio = h;
      if (std::string(argv[i]) == "--probe")
        std::fprintf(stderr, "probe %s\n", GetHandleInformation(h, &flags) ? "inherited" : "absent");
    }
    std::fprintf(stderr, "worker args %s\n", joined.c_str());
    std::fflush(stderr);
    // Whatever arrives is passed on at once (fread would wait for a full buffer).
    char buf[4096];
    DWORD n = 0, w = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, n, &w, nullptr);
      if (audio) WriteFile(audio, buf, n, &w, nullptr);
    }
    return 0;
  }
  if (mode == "hang") {
    Sleep(INFINITE);
    return 0;
  }
  std::fputs("unknown mode\n", stderr);
  return 9;
}
