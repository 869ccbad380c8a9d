/// @file
/// Build configuration shared by every public header of kep.
///
/// KEP_EXPORT marks the classes and functions that the shared library exports;
/// everything else in it is hidden. The lock annotations below let the library
/// state, in its own headers, which mutex guards which field; they are active
/// only while clang builds the library itself with thread-safety analysis, and
/// expand to nothing for every host.
#ifndef KEP_CONFIG_H_
#define KEP_CONFIG_H_

#if defined(__GNUC__) || defined(__clang__)
#define KEP_EXPORT __attribute__((visibility("default")))
#else
#define KEP_EXPORT
#endif

#if defined(KEP_THREAD_SAFETY_ANALYSIS) && defined(__clang__)
#define KEP_CAPABILITY(x) __attribute__((capability(x)))
#define KEP_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define KEP_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#else
#define KEP_CAPABILITY(x)
#define KEP_GUARDED_BY(x)
#define KEP_REQUIRES(...)
#endif

/// The threading layer's types appear in kep's headers only as pointers.
namespace Threads {
class KEP_CAPABILITY("mutex") Mutex;
class Sema;
class ThreadPtr;
class ThreadSafeLong;
}  // namespace Threads

#endif  // KEP_CONFIG_H_
