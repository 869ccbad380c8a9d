/// @file
/// Kep_OutputMgr: the engine's optional log file.
///
/// One time-stamped line per message, "[<asctime stamp>] <message>", flushed at
/// once; lines of concurrent writers never mix. Only the engine creates a
/// manager, when the host names a log file at start-up; the engine, its result
/// queue and its worker pools share it, and the last of them to let go writes
/// "KEP log ENDED" and closes the file. Every operation may be called from any
/// thread. Hosts write to the log through Kep::log and switch it with
/// Kep::enableLogging.
#ifndef KEP_OUTPUT_MGR_H_
#define KEP_OUTPUT_MGR_H_

#include "kep/config.h"

class Kep_OutputMgrImpl;

/// @ingroup engine_parts
/// The engine's log file: one time-stamped line per message.
class KEP_EXPORT Kep_OutputMgr {
 public:
  /// Writes "KEP log ENDED" and closes the file.
  virtual ~Kep_OutputMgr();

  Kep_OutputMgr(const Kep_OutputMgr&) = delete;
  Kep_OutputMgr& operator=(const Kep_OutputMgr&) = delete;

  /// Writes `text` as one line while logging is enabled, its control
  /// characters escaped ("\n", "\r", "\t", otherwise "\xHH") so that no text
  /// can break its line or forge another; a null text writes nothing.
  void log(const char* text);
  /// Switches logging; each change of state writes one line ("KEP logging
  /// ENABLED" after switching on, "KEP logging DISABLED" before switching off).
  void enable(bool on);
  /// Lines are being written: a file is open and logging is switched on.
  bool isEnabled() const;
  /// True when the log file is open; false for a null name and for a name that
  /// gave no file.
  bool isOpen() const;

 protected:
  /// Replaces a regular file named `fileName`, or creates one, beginning it
  /// with "KEP logging ENABLED" and "KEP log STARTED in file: <fileName>". A
  /// null name, a file that cannot be created, or a name that is not a regular
  /// file (a symbolic link, a folder, a FIFO, a device, a socket: none of them
  /// is removed, followed, opened or written) gives a manager that writes
  /// nothing.
  explicit Kep_OutputMgr(const char* fileName);

 private:
  friend class Kep_Impl;

  Kep_OutputMgrImpl* mImpl;
};

#endif  // KEP_OUTPUT_MGR_H_
