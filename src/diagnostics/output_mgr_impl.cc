#include "diagnostics/output_mgr_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "diagnostics/log_line.h"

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

// Writes `text` with its control characters escaped, so that no text can end
// its line early or forge a line of its own.
void WriteEscaped(std::FILE* file, const char* text) {
  const char* plain = text;
  for (const char* c = text;; ++c) {
    char escape[kControlEscapeSize];
    const bool ends = *c == '\0';
    if (!ends && !EscapeControlChar(*c, escape)) continue;
    std::fwrite(plain, 1, static_cast<size_t>(c - plain), file);
    if (ends) return;
    std::fputs(escape, file);
    plain = c + 1;
  }
}

bool IsRegularFile(const char* fileName) {
  struct stat status;
  return lstat(fileName, &status) == 0 && S_ISREG(status.st_mode);
}

// Opens `fileName` for writing only if it is, or becomes, a regular file that
// this call truncates; -1 otherwise. O_NOFOLLOW refuses a symbolic link,
// O_NONBLOCK keeps a FIFO without reader from blocking the open, and fstat
// refuses whatever else opened (a FIFO with a reader, a device, a socket)
// before anything is written to it.
int OpenRegularForWriting(const char* fileName) {
  const int fd =
      open(fileName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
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
  // Only a regular file is replaced. A symbolic link is neither removed nor
  // followed (it may be /dev/stderr or point at a file the log does not own),
  // and a folder, FIFO, device or socket of that name is left alone: each of
  // them gives no log. A file that cannot be removed is truncated instead.
  if (IsRegularFile(fileName)) unlink(fileName);
  const int fd = OpenRegularForWriting(fileName);
  if (fd < 0) return;
  mFile = fdopen(fd, "w");
  if (mFile == nullptr) close(fd);
}

void Kep_OutputMgrImpl::log(const char* text) {
  if (text == nullptr || mMutex == nullptr || !mEnabled.load()) return;
  Threads::MutexTenure lock(*mMutex, nullptr);
  if (mFile == nullptr) return;
  char stamp[kStampLength + 1];
  FormatStamp(stamp);
  std::fprintf(mFile, "[%s] ", stamp);
  WriteEscaped(mFile, text);
  std::fputc('\n', mFile);
  std::fflush(mFile);
}

bool Kep_OutputMgrImpl::isOpen() const {
  if (mMutex == nullptr) return false;
  Threads::MutexTenure lock(*mMutex, nullptr);
  return mFile != nullptr;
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
