/*
 * Reads checksum lists into memory, then has each list's files hashed and compares the results
 * with the listed digests. readSumList prints nothing: an open or read error stays in the SumList
 * until checkList reaches that list. checkList hands one list at a time to the hasher, whose
 * callback writes the status lines and counts failures for the closing warnings. An outcome other
 * than kFinished ends the run, leaving later lists unchecked.
 */
#include "check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != stdin) std::fclose(file);
  }
};

// "N thing is" / "N things are", as sha256sum words its warnings.
std::string counted(size_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

SumList readSumList(const std::string& name) {
  SumList list;
  list.name = name;
  std::unique_ptr<std::FILE, FileCloser> file(name == "-" ? stdin : std::fopen(name.c_str(), "r"));
  if (!file) {
    list.error = std::strerror(errno);
    return list;
  }
  // getline allocates this buffer, grows it as needed and reuses it for each line, so one free
  // after the loop is enough, even if no line was read.
  char* buffer = nullptr;
  size_t capacity = 0;
  for (ssize_t length; (length = getline(&buffer, &capacity, file.get())) >= 0;) {
    std::string line(buffer, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    ListedSum sum;
    if (parseListedSum(line, sum)) {
      list.sums.push_back(sum);
    } else if (!isSkippedListLine(line)) {
      ++list.malformed;
    }
  }
  std::free(buffer);
  // Entries read before a failure stay in the list, but checkList looks at the error first and
  // checks none of them.
  if (std::ferror(file.get())) list.error = std::strerror(errno ? errno : EIO);
  return list;
}

std::vector<Input> inputsOfLists(const std::vector<SumList>& lists) {
  std::vector<Input> inputs;
  for (const SumList& list : lists) {
    inputs.push_back(namedInput(list.name));
    for (const ListedSum& sum : list.sums) inputs.push_back(namedInput(sum.path));
  }
  return inputs;
}

Hasher::Outcome Checker::checkAll(const std::vector<SumList>& lists) {
  for (const SumList& list : lists) {
    const Hasher::Outcome outcome = checkList(list);
    if (outcome != Hasher::Outcome::kFinished) return outcome;
  }
  return Hasher::Outcome::kFinished;
}

Hasher::Outcome Checker::checkList(const SumList& list) {
  if (!list.error.empty()) {
    mBar.say(list.name + ": " + list.error);
    mAllGood = false;
    // An unusable list still counts as finished, so that checkAll goes on to the next one.
    return Hasher::Outcome::kFinished;
  }
  if (list.sums.empty()) {
    mBar.say(list.name + ": no properly formatted checksum lines found");
    mAllGood = false;
    return Hasher::Outcome::kFinished;
  }
  std::vector<Input> inputs;
  for (const ListedSum& sum : list.sums) inputs.push_back(namedInput(sum.path));
  // The hasher reports files in input order, not in order of completion, so a running index pairs
  // each slot with its entry, even when a path is listed twice.
  size_t index = 0;
  size_t unreadable = 0;
  size_t mismatched = 0;
  const Hasher::Outcome outcome = mHasher.hashAll(inputs, [&](const FileSlot& slot) {
    const ListedSum& sum = list.sums[index++];
    if (slot.failed()) {
      mBar.say(slot.path() + ": " + slot.error());
      mOutput.write(checkLine(slot.path(), "FAILED open or read"));
      ++unreadable;
    } else if (!sameDigest(slot.digest(), sum.digest)) {
      mOutput.write(checkLine(slot.path(), "FAILED"));
      ++mismatched;
    } else if (!mQuiet) {
      mOutput.write(checkLine(slot.path(), "OK"));
    }
  });
  // A run cut short gets no warnings, as its counts cover only part of the list. Malformed lines
  // are warned about but leave mAllGood as it is.
  if (outcome == Hasher::Outcome::kFinished) sayWarnings(list.malformed, unreadable, mismatched);
  if (unreadable > 0 || mismatched > 0) mAllGood = false;
  return outcome;
}

void Checker::sayWarnings(size_t malformed, size_t unreadable, size_t mismatched) {
  if (malformed > 0) {
    mBar.say("WARNING: " + counted(malformed, "line is", "lines are") + " improperly formatted");
  }
  if (unreadable > 0) {
    mBar.say("WARNING: " + counted(unreadable, "listed file", "listed files") +
             " could not be read");
  }
  if (mismatched > 0) {
    mBar.say("WARNING: " + counted(mismatched, "computed checksum", "computed checksums") +
             " did NOT match");
  }
}
