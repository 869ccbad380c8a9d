// Test-only control over thread creation. Not part of the library's interface.
#ifndef KEP_SRC_THREADS_THREAD_TEST_SEAM_H_
#define KEP_SRC_THREADS_THREAD_TEST_SEAM_H_

#include <functional>

namespace kep_testing {

// While set, every Threads::ThreadControl::Create first asks `shouldFail`; when it
// answers true, Create raises ThreadError without starting a thread. An empty
// function restores normal creation.
void SetThreadCreateFailure(std::function<bool()> shouldFail);

}  // namespace kep_testing

#endif  // KEP_SRC_THREADS_THREAD_TEST_SEAM_H_
