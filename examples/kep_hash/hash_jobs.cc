#include "hash_jobs.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Bytes read since the last progress result; added to the total on delivery.
class ProgressResult : public Kep_Result {
 public:
  ProgressResult(boost::shared_ptr<Kep_ResultsCB> receiver, Progress* progress, uint64_t bytes)
      : Kep_Result(receiver, false), mProgress(progress), mBytes(bytes) {}
  bool deliverNext() override {
    mProgress->bytesDone += mBytes;
    return false;
  }

 private:
  Progress* mProgress;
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
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  return hex;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

HashFileRequest::HashFileRequest(boost::shared_ptr<FileSlot> slot, Progress* progress,
                                 size_t chunkSize)
    : Kep_Request(slot->path(), slot), mSlot(slot), mProgress(progress), mChunkSize(chunkSize) {}

void HashFileRequest::process(boost::shared_ptr<Kep_ResultQ> resultQ) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(mSlot->path().c_str(), "rb"));
  if (!file) {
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
  std::vector<unsigned char> chunk(mChunkSize);
  for (;;) {
    // A canceled request stops early; its final result is dropped anyway.
    if (isCanceled()) break;
    const size_t read = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (read > 0) {
      EVP_DigestUpdate(context.get(), chunk.data(), read);
      resultQ->Push(boost::shared_ptr<Kep_Result>(new ProgressResult(mSlot, mProgress, read)));
    }
    if (read < chunk.size()) break;
  }
  std::string error;
  if (std::ferror(file.get())) error = std::strerror(errno ? errno : EIO);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  resultQ->Push(boost::shared_ptr<Kep_Result>(
      new DigestResult(mSlot, error.empty() ? ToHex(digest, length) : std::string(), error)));
}
