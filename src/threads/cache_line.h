// The cache line size the threading layer lays hot words out by, so that the
// words one hand-off writes share a line with each other and with nothing
// else.
#ifndef KEP_SRC_THREADS_CACHE_LINE_H_
#define KEP_SRC_THREADS_CACHE_LINE_H_

#include <cstddef>

namespace Threads {

constexpr size_t kCacheLineSize = 64;

}  // namespace Threads

#endif  // KEP_SRC_THREADS_CACHE_LINE_H_
