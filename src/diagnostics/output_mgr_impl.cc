#include "diagnostics/output_mgr_impl.h"

#include <sys/stat.h>

#include <ctime>
#include <string>

namespace {

// The asctime form without its line end: "Thu Dec 31 06:56:36 2026".
constexpr size_t kStampLength = 24;

void FormatStamp(char (&stamp)[kStampLength + 1]) {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  char text[64] = {0};
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr) {
    text[0] = '\0';
  }
  // Copied by hand: writing a line must not allocate, so that logging under
  // another component's lock cannot fail for want of memory.
  size_t length = 0;
  for (; length < kStampLength && text[length] != '\0'; ++length) stamp[length] = text[length];
  for (; length < kStampLength; ++length) stamp[length] = ' ';
  stamp[kStampLength] = '\0';
}

}  // namespace

Kep_OutputMgrImpl::Kep_OutputMgrImpl(const char* fileName)
    : mFile(nullptr), mMutex(nullptr), mEnabled(false) {
  if (fileName == nullptr) return;
  // Made before anything that would need releasing if it failed.
  const std::string started = std::string("KEP log STARTED in file: ") + fileName;
  mMutex = new Threads::Mutex("Kep_OutputMgrImpl Mutex", false);
  mMutex->SetRank(Threads::kRankLog);
  Threads::MutexTenure lock(*mMutex, nullptr);
  openReplacing(fileName);
  if (mFile == nullptr) return;
  enable(true);
  log(started.c_str());
}

Kep_OutputMgrImpl::~Kep_OutputMgrImpl() {
  if (mFile != nullptr) {
    log("KEP log ENDED");
    std::fclose(mFile);
  }
  delete mMutex;
}

void Kep_OutputMgrImpl::openReplacing(const char* fileName) {
  // Only a file (or a link, which goes itself, not its target) is replaced: a
  // directory of that name opens for reading and would be removed when empty,
  // and a device such as /dev/null would be unlinked for everyone.
  struct stat status;
  if (lstat(fileName, &status) == 0 && (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))) {
    if (std::FILE* existing = std::fopen(fileName, "r")) {
      std::fclose(existing);
      std::remove(fileName);
    }
  }
  mFile = std::fopen(fileName, "w");
}

void Kep_OutputMgrImpl::log(const char* text) {
  if (text == nullptr || mMutex == nullptr || !mEnabled.load()) return;
  Threads::MutexTenure lock(*mMutex, nullptr);
  if (mFile == nullptr) return;
  char stamp[kStampLength + 1];
  FormatStamp(stamp);
  std::fprintf(mFile, "[%s] %s\n", stamp, text);
  std::fflush(mFile);
}

void Kep_OutputMgrImpl::enable(bool on) {
  if (mEnabled.load() == on) return;
  if (on) {
    mEnabled.store(true);
    log("KEP logging ENABLED");
  } else {
    log("KEP logging DISABLED");
    mEnabled.store(false);
  }
}
