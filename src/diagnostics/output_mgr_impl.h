// Kep_OutputMgrImpl: the log file behind Kep_OutputMgr.
//
// Owned by its Kep_OutputMgr. log and enable may be called from any thread;
// lines are formatted and written under mMutex, the innermost lock of the
// engine, which its holder may take again (construction writes its first lines
// while holding it). Nothing of the engine is called while it is held.
#ifndef KEP_SRC_DIAGNOSTICS_OUTPUT_MGR_IMPL_H_
#define KEP_SRC_DIAGNOSTICS_OUTPUT_MGR_IMPL_H_

#include <atomic>
#include <cstdio>

#include "kep/config.h"
#include "threads/mutex.h"

class Kep_OutputMgrImpl {
 public:
  // A null `fileName`, a file that cannot be created, or a name that is not a
  // regular file gives an object that never writes.
  explicit Kep_OutputMgrImpl(const char* fileName);
  // Writes "KEP log ENDED" while enabled, then closes the file.
  virtual ~Kep_OutputMgrImpl();

  Kep_OutputMgrImpl(const Kep_OutputMgrImpl&) = delete;
  Kep_OutputMgrImpl& operator=(const Kep_OutputMgrImpl&) = delete;

  void log(const char* text);
  void enable(bool on);
  bool isEnabled() const { return mEnabled.load(); }
  bool isOpen() const;

 private:
  void openReplacing(const char* fileName) KEP_REQUIRES(mMutex);

  // Set by the constructor and closed by the destructor; between them only
  // log touches it, under mMutex. Null when no file is open.
  std::FILE* mFile KEP_GUARDED_BY(mMutex);
  // Null when no file was named.
  Threads::Mutex* mMutex;
  std::atomic<bool> mEnabled;
};

#endif  // KEP_SRC_DIAGNOSTICS_OUTPUT_MGR_IMPL_H_
