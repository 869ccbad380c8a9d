/*
 * Hashes one file on a worker thread and passes what it learns back as results pushed on the
 * queue. process pushes a ProgressResult for each chunk that holds data, and before each return
 * one DigestResult with either a digest or an error text. The worker itself changes neither the
 * FileSlot nor the HashProgress: the results' deliverNext does, so both stay without locks as long
 * as delivery keeps to one thread.
 */
#include "hash_jobs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Bytes read since the last progress result; added to the total on delivery.
class ProgressResult : public Kep_Result {
 public:
  ProgressResult(boost::shared_ptr<Kep_ResultsCB> receiver, HashProgress* progress, uint64_t bytes)
      : Kep_Result(receiver, false), mProgress(progress), mBytes(bytes) {}
  bool deliverNext() override {
    mProgress->bytesDone += mBytes;
    return false;
  }

 private:
  // Not owned: it must outlive every progress result that may still be delivered.
  HashProgress* mProgress;
  uint64_t mBytes;
};

// The file's digest in hex, or why it could not be read.
class DigestResult : public Kep_Result {
 public:
  DigestResult(boost::shared_ptr<FileSlot> slot, std::string digest, std::string error)
      : Kep_Result(slot, true), mSlot(slot), mDigest(std::move(digest)), mError(std::move(error)) {}
  bool deliverNext() override {
    mSlot->finish(mDigest, mError);
    return false;
  }

 private:
  boost::shared_ptr<FileSlot> mSlot;
  std::string mDigest;
  std::string mError;
};

std::string ToHex(const unsigned char* bytes, unsigned int length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half goes first and leading zeros stay, so each byte gives two characters: 0x0F
    // becomes "0f".
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  return hex;
}

// A descriptor of the file to hash; "-" reads standard input, which stays open.
class InputFile {
 public:
  explicit InputFile(const std::string& path)
      : mFd(path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC)),
        mOwned(path != "-") {}
  ~InputFile() {
    if (mOwned && mFd >= 0) close(mFd);
  }
  // A copy would close the same descriptor a second time.
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool isOpen() const { return mFd >= 0; }
  // Fills `buffer` as far as the file goes; answers the bytes read, or -1 with
  // errno.
  ssize_t readChunk(std::vector<unsigned char>& buffer) {
    // A pipe may hand over less than was asked for, so reading goes on until the buffer is full or
    // the input ends. process relies on this: a short count means the end of the input, not a slow
    // writer.
    size_t filled = 0;
    while (filled < buffer.size()) {
      const ssize_t got = read(mFd, buffer.data() + filled, buffer.size() - filled);
      // A signal interrupted the call before it read anything, so it is simply tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) break;
      filled += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(filled);
  }

 private:
  int mFd;
  bool mOwned;
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

HashFileRequest::HashFileRequest(boost::shared_ptr<FileSlot> slot, HashProgress* progress,
                                 size_t chunkSize)
    : Kep_Request(slot->path(), slot), mSlot(slot), mProgress(progress), mChunkSize(chunkSize) {}

void HashFileRequest::process(boost::shared_ptr<Kep_ResultQ> resultQ) {
  InputFile file(mSlot->path());
  if (!file.isOpen()) {
    resultQ->Push(boost::shared_ptr<Kep_Result>(
        new DigestResult(mSlot, std::string(), std::strerror(errno))));
    return;
  }
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    resultQ->Push(boost::shared_ptr<Kep_Result>(
        new DigestResult(mSlot, std::string(), "cannot initialise SHA-256")));
    return;
  }
  std::vector<unsigned char> chunk;
  // Caught here so that a lack of memory is reported as this file's error; an exception leaving
  // process would skip the final result.
  try {
    chunk.resize(mChunkSize);
  } catch (const std::bad_alloc&) {
    resultQ->Push(boost::shared_ptr<Kep_Result>(
        new DigestResult(mSlot, std::string(), std::strerror(ENOMEM))));
    return;
  }
  std::string error;
  // A canceled request stops early; its final result is dropped anyway.
  while (!isCanceled()) {
    const ssize_t read = file.readChunk(chunk);
    if (read < 0) {
      error = std::strerror(errno);
      break;
    }
    if (read > 0) {
      EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(read));
      resultQ->Push(boost::shared_ptr<Kep_Result>(
          new ProgressResult(mSlot, mProgress, static_cast<uint64_t>(read))));
    }
    // A partly filled chunk is the last one. A file of exactly two chunks takes a third read,
    // which answers 0, pushes no progress and ends the loop here; an empty file does so on its
    // first read.
    if (static_cast<size_t>(read) < chunk.size()) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  // After a read error the digest covers only part of the file, so it is left out and the error
  // text sent alone; FileSlot tells failure by that text not being empty. Otherwise SHA-256 gives
  // 32 bytes, which make 64 hex digits.
  resultQ->Push(boost::shared_ptr<Kep_Result>(
      new DigestResult(mSlot, error.empty() ? ToHex(digest, length) : std::string(), error)));
}
