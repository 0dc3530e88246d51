// sample-quendel: a tiny order program. It prints its version and that it
// started; with "--marker FILE" or the environment variable QUENDEL_MARKER it
// also appends one line to that file, so that a script or a test can tell that
// (and how often) it was started.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

int Usage(std::FILE* out, int status) {
  std::fprintf(out,
               "usage: sample-quendel [--marker FILE] [--version]\n"
               "  prints its version and that it started; with --marker FILE (or\n"
               "  QUENDEL_MARKER=FILE in the environment) appends one line to FILE\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const char* marker = std::getenv("QUENDEL_MARKER");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--marker") == 0 && i + 1 < argc) {
      marker = argv[++i];
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", SAMPLE_QUENDEL_VERSION);
      return 0;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      return Usage(stdout, 0);
    } else {
      return Usage(stderr, 2);
    }
  }
  std::printf("Quendel %s started\n", SAMPLE_QUENDEL_VERSION);
  std::fflush(stdout);
  if (marker && *marker) {
    std::FILE* f = std::fopen(marker, "a");
    if (!f) {
      std::perror(marker);
      return 1;
    }
    std::fprintf(f, "Quendel %s started (pid %ld)\n", SAMPLE_QUENDEL_VERSION, static_cast<long>(getpid()));
    if (std::fclose(f) != 0) {
      std::perror(marker);
      return 1;
    }
  }
  return 0;
}
