/*
 * A signal handler sets its flag and then adds to the eventfd's counter, which ends the main
 * thread's poll; that thread then asks for the flags through the functions below. The eventfd is
 * made before the handlers because they write to it.
 */
#include "signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

int gWakeFd = -1;
volatile sig_atomic_t gInterrupted = 0;
volatile sig_atomic_t gAuditAsked = 0;

void onSignal(int signal) {
  // write() can change errno, which the interrupted code may be about to read.
  const int savedErrno = errno;
  if (signal == SIGINT) gInterrupted = 1;
  if (signal == SIGUSR1) gAuditAsked = 1;
  wakeMainThread();
  errno = savedErrno;
}

bool installHandler(int signal, int flags) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &onSignal;
  // SA_RESTART lets an interrupted read resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART | flags;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

bool installSignalHandlers() {
  gWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (gWakeFd < 0) return false;
  return installHandler(SIGINT, SA_RESETHAND) && installHandler(SIGUSR1, 0);
}

void wakeMainThread() {
  const uint64_t one = 1;
  ssize_t ignored = write(gWakeFd, &one, sizeof one);
  (void)ignored;
}

void waitForWake(int timeoutMilliseconds) {
  pollfd wakeUp = {gWakeFd, POLLIN, 0};
  if (poll(&wakeUp, 1, timeoutMilliseconds) > 0) {
    uint64_t count;
    // Reading sets the counter back to 0; otherwise each later poll would return at once. Several
    // wakes before this read count as one.
    ssize_t ignored = read(gWakeFd, &count, sizeof count);
    (void)ignored;
  }
}

bool interruptAsked() { return gInterrupted != 0; }

bool takeAuditRequest() {
  if (gAuditAsked == 0) return false;
  // Requests that arrive before this call merge into one audit.
  gAuditAsked = 0;
  return true;
}
