// What wakes kep-hash's main thread: results from the engine's workers, Ctrl-C
// and SIGUSR1. The handlers and the results-available callback only set flags
// and write to an eventfd, which is async-signal-safe and never blocks; the
// main thread waits on it. Installed once, before the engine starts.
#ifndef KEP_EXAMPLES_KEP_HASH_SIGNALS_H_
#define KEP_EXAMPLES_KEP_HASH_SIGNALS_H_

// Sets up the eventfd and the handlers. The first SIGINT asks the program to
// stop; the handler then resets itself, so that a second SIGINT ends the
// process at once. False, with errno, when that cannot be set up.
bool installSignalHandlers();

// Wakes the main thread; callable from any thread and from a signal handler.
void wakeMainThread();

// Waits until woken or `timeoutMilliseconds` pass (-1: no limit).
void waitForWake(int timeoutMilliseconds);

bool interruptAsked();
// Whether an audit was asked for since the last call.
bool takeAuditRequest();

#endif  // KEP_EXAMPLES_KEP_HASH_SIGNALS_H_
