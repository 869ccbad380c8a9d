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
  std::string cut(text);
  cut.resize(kStampLength, ' ');
  cut.copy(stamp, kStampLength);
  stamp[kStampLength] = '\0';
}

}  // namespace

Kep_OutputMgrImpl::Kep_OutputMgrImpl(const char* fileName)
    : mFile(nullptr), mMutex(nullptr), mEnabled(false) {
  if (fileName == nullptr) return;
  mMutex = new Threads::Mutex("Kep_OutputMgrImpl Mutex", false);
  mMutex->SetRank(Threads::kRankLog);
  Threads::MutexTenure lock(*mMutex, nullptr);
  openReplacing(fileName);
  if (mFile == nullptr) return;
  enable(true);
  const std::string started = std::string("KEP log STARTED in file: ") + fileName;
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
  // Only a file is replaced: a directory of that name opens for reading on
  // Linux and would otherwise be removed when empty.
  struct stat status;
  if (lstat(fileName, &status) == 0 && !S_ISDIR(status.st_mode)) {
    if (std::FILE* existing = std::fopen(fileName, "r")) {
      std::fclose(existing);
      std::remove(fileName);
    }
  }
  mFile = std::fopen(fileName, "w");
}

void Kep_OutputMgrImpl::log(const char* text) {
  if (text == nullptr || mFile == nullptr || !mEnabled.load()) return;
  Threads::MutexTenure lock(*mMutex, nullptr);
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
