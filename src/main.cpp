#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "base/make_directories.h"
#include "base/output.h"
#include "options.h"
#include "sorting/lines.h"
#include "sorting/sorting_pass.h"
#include "sorting/walk.h"

int main(int argc, char* argv[]) {
  // Under a file-size limit (ulimit -f) the first copy that passes it would
  // kill the run; ignored, that write fails with "file too large", the copy
  // is reported and the run goes on.
  std::signal(SIGXFSZ, SIG_IGN);

  const ParsedCommandLine parsed = parseCommandLine(argc, argv);
  if (!parsed.standardError.empty()) writeText(2, parsed.standardError);
  if (parsed.outcome == ParsedCommandLine::Outcome::exitSuccess) return 0;
  if (parsed.outcome == ParsedCommandLine::Outcome::exitUsageError) return 2;

  const std::string src = parsed.options.src.empty() ? "." : parsed.options.src;
  const std::string out = parsed.options.out.empty() ? "./out" : parsed.options.out;
  if (parsed.options.help) {
    printText(helpText());
    return 0;
  }

  // Only a missing source stops the run here; any other failure to reach it
  // is reported by the walk.
  struct stat status;
  if (::stat(src.c_str(), &status) != 0 && errno == ENOENT) {
    printText(lines::sourceMissing(src));
    return 0;
  }
  if (Result<void> made = makeDirectories(out, 0777); !made) {
    printText(lines::outputNotMade(made.error().text));
    return 0;
  }

  SortingPass pass(out);
  const Result<void> walked =
      walkTree(src, [&pass](const WalkEntry& entry) { return pass.processEntry(entry); });
  pass.finish();
  if (!walked) printText(lines::walkStopped(walked.error().text));
  return 0;
}
