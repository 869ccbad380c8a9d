/*
 * Wraps stdout so that the first failing write, flush or close fixes the error and turns later
 * writes and flushes into no-ops.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void Output::noteFailure(int error) {
  // Zero means no failure, so an error that left errno unset is stored as EIO.
  if (mErrno == 0) mErrno = error != 0 ? error : EIO;
}

void Output::write(const std::string& text) {
  if (failed() || mClosed) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) noteFailure(errno);
}

void Output::flush() {
  if (failed() || mClosed) return;
  errno = 0;
  if (std::fflush(stdout) != 0) noteFailure(errno);
}

void Output::close() {
  if (mClosed) return;
  flush();
  mClosed = true;
  errno = 0;
  // The error flag must be read before fclose, after which the stream may not be used.
  const bool hadError = std::ferror(stdout) != 0;
  if (std::fclose(stdout) != 0 || hadError) noteFailure(errno);
}

bool Output::pipeClosed() const { return mErrno == EPIPE; }

void Output::reportFailure() const {
  if (!failed() || pipeClosed()) return;
  std::fprintf(stderr, "kep-hash: write error: %s\n", std::strerror(mErrno));
}
