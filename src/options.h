#pragma once

#include <string>

// The command line's three options, as parsed (defaults not yet filled in).
struct Options {
  std::string src;
  std::string out;
  bool help = false;
};

struct ParsedCommandLine {
  enum class Outcome {
    run,             // go on with options
    exitSuccess,     // -h or --h: usage text printed, exit status 0
    exitUsageError,  // an option error: error line and usage text, exit 2
  };
  Outcome outcome = Outcome::run;
  Options options;
  // What the parser writes to standard error (error line and/or usage
  // text), empty when it writes nothing.
  std::string standardError;
};

// The text -help prints: how to call mondra, then each option and what it
// is for, in the order they are registered.
std::string helpText();

// Parses argv[1..argc-1]; argv[0] names the program in the usage text exactly
// as received. Writes nothing itself.
ParsedCommandLine parseCommandLine(int argc, const char* const argv[]);
