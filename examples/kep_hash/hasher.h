// Drives the kep engine for kep-hash: starts it with the log and the worker
// queues, sends one request per input, delivers results on the main thread
// and hands each finished file to a report callback in the order the inputs
// were given. Ctrl-C cancels what is outstanding and returns within a fraction
// of a second even while a worker is blocked in a read. Main thread only.
#ifndef KEP_EXAMPLES_KEP_HASH_HASHER_H_
#define KEP_EXAMPLES_KEP_HASH_HASHER_H_

#include <kep/kep.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "hash_jobs.h"
#include "options.h"
#include "output.h"
#include "progress_bar.h"
#include "walk.h"

class Hasher {
 public:
  enum class Outcome { kFinished, kInterrupted, kOutputFailed };
  typedef std::function<void(const FileSlot&)> Report;

  Hasher(const Options& options, ProgressBar& bar, Output& output);

  // Starts the engine and its queues; false, with the reason said, when it
  // cannot (status 2 when the log cannot be made, `failureStatus`).
  bool start();
  int failureStatus() const { return mFailureStatus; }

  // Hashes `inputs`, calling `report` for each in order, and writes what the
  // reports wrote to the output after each batch.
  Outcome hashAll(const std::vector<Input>& inputs, const Report& report);
  // Of the inputs of the last hashAll, how many were not reported.
  size_t unreported() const { return mSlots.size() - mNextToReport; }

  // Lets the workers end (after an interrupt or a write error only briefly),
  // prints the audit if --audit asked for it, and shuts the engine down unless
  // a worker is still stuck in a read; answers whether it was shut down.
  bool stop(Outcome outcome);

 private:
  void send(const Input& input);
  void deliverAll();
  void reportFinishedInOrder(const Report& report);
  void failLostRequests();
  void printAudit();
  void cancelOutstanding();

  const Options& mOptions;
  ProgressBar& mBar;
  Output& mOutput;
  Kep_RequestQPolicyHandle mFileQueue;
  Kep_RequestQPolicyHandle mStdinQueue;  // one worker, made on first use
  bool mHasStdinQueue = false;
  int mFailureStatus = 1;
  HashProgress mProgress;
  std::vector<boost::shared_ptr<FileSlot> > mSlots;
  size_t mNextToReport = 0;
};

#endif  // KEP_EXAMPLES_KEP_HASH_HASHER_H_
