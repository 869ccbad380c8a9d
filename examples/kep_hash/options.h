// kep-hash's command line: what the user asked for, and the help text.
// Parsed once on the main thread.
#ifndef KEP_EXAMPLES_KEP_HASH_OPTIONS_H_
#define KEP_EXAMPLES_KEP_HASH_OPTIONS_H_

#include <kep/queue_policy.h>

#include <string>
#include <vector>

struct Options {
  unsigned jobs = 1;
  RequestQType order = kRequestQTypeFIFO;
  bool log = false;  // --log was given; logFile may then be empty
  std::string logFile;
  bool audit = false;
  bool progress = false;
  bool stats = false;  // --stats: the queue's statistics on stderr at the end
  bool check = false;
  bool quiet = false;
  // Files and folders to hash, or with --check the lists to verify; "-" is
  // standard input, which is also what no argument means.
  std::vector<std::string> paths;
};

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();

// Fills `options` from the arguments. Answers -1 when the program should go
// on, otherwise the exit status (0 after --help or --version, 2 after a usage
// error, which is reported on standard error with the usage).
int parseOptions(int argc, char** argv, Options& options);

#endif  // KEP_EXAMPLES_KEP_HASH_OPTIONS_H_
