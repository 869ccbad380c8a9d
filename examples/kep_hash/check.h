// kep-hash --check: verifies the digests that lists in sha256sum's format
// give, hashing the listed files in parallel, with sha256sum -c's status
// lines, warnings and exit status. Main thread only.
#ifndef KEP_EXAMPLES_KEP_HASH_CHECK_H_
#define KEP_EXAMPLES_KEP_HASH_CHECK_H_

#include <cstddef>
#include <string>
#include <vector>

#include "hasher.h"
#include "sums_format.h"
#include "walk.h"

// One list as read: its entries and what could not be used.
struct SumList {
  std::string name;   // "-" is standard input
  std::string error;  // why the list could not be read; empty when it was
  std::vector<ListedSum> sums;
  size_t malformed = 0;
};

// Reads the list `name`.
SumList readSumList(const std::string& name);

// The lists' own files and the files they list, for the log's checks.
std::vector<Input> inputsOfLists(const std::vector<SumList>& lists);

class Checker {
 public:
  Checker(bool quiet, ProgressBar& bar, Output& output, Hasher& hasher)
      : mQuiet(quiet), mBar(bar), mOutput(output), mHasher(hasher) {}

  // Checks every list in turn; the outcome of the hashing that ended it.
  Hasher::Outcome checkAll(const std::vector<SumList>& lists);
  // False when a list could not be read, had no entry, or a file did not
  // match or could not be read.
  bool allGood() const { return mAllGood; }

 private:
  Hasher::Outcome checkList(const SumList& list);
  void sayWarnings(size_t malformed, size_t unreadable, size_t mismatched);

  bool mQuiet;
  ProgressBar& mBar;
  Output& mOutput;
  Hasher& mHasher;
  bool mAllGood = true;
};

#endif  // KEP_EXAMPLES_KEP_HASH_CHECK_H_
