// WordExportRunner: see runner.h for the command-line forms. Exit status 0 on success, 1 with one
// message line on standard error on any failure; nothing is ever written to standard output.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "linux_platform.h"
#include "main_loop.h"
#include "runner.h"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::shared_ptr<wordexport::Platform> platform =
        wordexport::NewLinuxPlatform(wordexport::LinuxEnvironment::FromEnvironment());
    wordexport::RunCommand(platform, std::make_shared<wordexport::MainLoop>(), arguments);
    return 0;
  } catch (const wordexport::WordPdfExport& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
  }
  return 1;
}
