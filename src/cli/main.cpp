#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include "cli/commands.h"
#include "common/interrupt.h"
#include "common/memory.h"

namespace {

int run(const std::vector<std::string>& arguments) {
  // Before any thread starts, so that every thread inherits the blocked SIGINT.
  zelvo::install_interrupt_handler();
  zelvo::keep_freed_buffers_for_reuse();
  int status = zelvo::run_console(arguments);
  std::fflush(nullptr);
  // Connection threads are detached and may still be running; ending without static
  // destructors keeps them from touching globals that are being torn down.
  std::_Exit(status);
}

#ifdef _WIN32
// An argument as UTF-8, the text every part of the program works in. A narrow main would get
// it in the ANSI code page, which cannot hold most names. A lone surrogate, which no UTF-8
// can carry, becomes U+FFFD.
std::string utf8_of_argument(const wchar_t* argument) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, argument, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, argument, -1, utf8.data(), length, nullptr, nullptr);
  utf8.pop_back();  // the terminating zero the call writes
  return utf8;
}
#endif

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Output is written as the program composes it, each line ending in LF as on every other
  // system, not translated to CRLF on its way out.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(utf8_of_argument(argv[i]));
  return run(arguments);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
