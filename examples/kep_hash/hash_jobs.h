// The work of kep-hash: one request per file, hashing it in chunks on a
// worker thread; progress results while it reads, one final result with the
// digest or the reason it failed. Results are delivered on the main thread
// into the file's receiver.
#ifndef KEP_EXAMPLES_KEP_HASH_HASH_JOBS_H_
#define KEP_EXAMPLES_KEP_HASH_HASH_JOBS_H_

#include <kep/kep.h>

#include <cstdint>
#include <string>

#include "progress_bar.h"

// The receiver of one file: what delivery has told the main thread so far.
// Written and read on the main thread only.
class FileSlot : public Kep_ResultsCB {
 public:
  explicit FileSlot(std::string path) : mPath(std::move(path)) {}

  const std::string& path() const { return mPath; }
  bool done() const { return mDone; }
  bool failed() const { return !mError.empty(); }
  const std::string& digest() const { return mDigest; }
  const std::string& error() const { return mError; }

  void finish(const std::string& digest, const std::string& error) {
    mDigest = digest;
    mError = error;
    mDone = true;
  }

 private:
  std::string mPath;
  std::string mDigest;
  std::string mError;
  bool mDone = false;
};

// Hashes one file with SHA-256, reading `chunkSize` bytes at a time; "-" is
// standard input. Progress results add the bytes read to `progress`'s
// bytesDone on the main thread.
class HashFileRequest : public Kep_Request {
 public:
  HashFileRequest(boost::shared_ptr<FileSlot> slot, HashProgress* progress, size_t chunkSize);
  void process(boost::shared_ptr<Kep_ResultQ> resultQ) override;

 private:
  boost::shared_ptr<FileSlot> mSlot;
  HashProgress* mProgress;
  size_t mChunkSize;
};

#endif  // KEP_EXAMPLES_KEP_HASH_HASH_JOBS_H_
