// Test-only control over thread creation. Not part of the library's interface.
#ifndef KEP_SRC_THREADS_THREAD_TEST_SEAM_H_
#define KEP_SRC_THREADS_THREAD_TEST_SEAM_H_

#include <functional>

namespace Threads {
namespace testing {

// While set, every ThreadControl::Create first asks `shouldFail`; when it
// answers true, Create raises ThreadError without starting a thread. An empty
// function restores normal creation.
void SetCreateFailure(std::function<bool()> shouldFail);

}  // namespace testing
}  // namespace Threads

#endif  // KEP_SRC_THREADS_THREAD_TEST_SEAM_H_
