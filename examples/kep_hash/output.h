// kep-hash's standard output, with every write checked. The first failure is
// kept: later writes are dropped, and the program reports it once as
// "kep-hash: write error: <reason>". A closed pipe is no error to report: it
// ends the program quietly, as coreutils do. Main thread only.
#ifndef KEP_EXAMPLES_KEP_HASH_OUTPUT_H_
#define KEP_EXAMPLES_KEP_HASH_OUTPUT_H_

#include <string>

class Output {
 public:
  void write(const std::string& text);
  void flush();
  // Flushes and closes standard output; nothing may be written after.
  void close();

  bool failed() const { return mErrno != 0; }
  // The pipe was closed by its reader.
  bool pipeClosed() const;
  // Prints the write error on standard error, unless the pipe was closed.
  void reportFailure() const;

 private:
  void noteFailure(int error);

  int mErrno = 0;
  bool mClosed = false;
};

#endif  // KEP_EXAMPLES_KEP_HASH_OUTPUT_H_
