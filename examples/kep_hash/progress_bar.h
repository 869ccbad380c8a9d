// The progress line on standard error, and every other message kep-hash
// writes there, so that messages never mix with the line. Drawn only when
// enabled (standard error is a terminal, or --progress); redrawn at most ten
// times a second. It stays on screen while digests go to a file or a pipe and
// steps aside only when they go to the same terminal. Main thread only.
#ifndef KEP_EXAMPLES_KEP_HASH_PROGRESS_BAR_H_
#define KEP_EXAMPLES_KEP_HASH_PROGRESS_BAR_H_

#include <chrono>
#include <cstdint>
#include <string>

// What the bar shows while files are hashed.
struct HashProgress {
  uint64_t filesDone = 0;
  uint64_t filesTotal = 0;
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;  // of the inputs whose size is known
  bool sizesKnown = true;   // false once an input (a pipe, a device) has none
};

class ProgressBar {
 public:
  explicit ProgressBar(bool enabled);

  // Folders are being walked: how many files were found so far.
  void showWalk(uint64_t filesFound, bool force);
  void showHashing(const HashProgress& progress, bool force);

  // Writes one message line "kep-hash: <text>" on standard error.
  void say(const std::string& text);
  // Call around writing to standard output.
  void beforeOutput();
  void afterOutput();
  // Removes the line, and whatever the terminal echoed onto it (a "^C").
  void clear();

 private:
  void draw(const std::string& line, bool force);

  bool mEnabled;
  bool mOnTerminal;     // standard error is a terminal
  bool mSharesScreen;   // standard output is a terminal too
  std::string mLine;    // the last line drawn, to redraw after a message
  bool mShown = false;  // the line is on screen now
  std::chrono::steady_clock::time_point mLastDraw;
};

#endif  // KEP_EXAMPLES_KEP_HASH_PROGRESS_BAR_H_
