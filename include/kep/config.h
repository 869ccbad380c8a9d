/// @file
/// Build configuration shared by every public header of kep.
///
/// KEP_EXPORT marks the classes and functions that the shared library exports;
/// everything else in it is hidden.
///
/// The KEP_ lock annotations state, in the library's own headers, which mutex
/// guards which field and which functions take or need which lock. They are
/// the library's only annotation family. They are active only while clang
/// builds the library itself with KEP_THREAD_SAFETY_ANALYSIS defined (the
/// thread-safety build, which adds -Wthread-safety), and expand to nothing for
/// every other build and for every host.
#ifndef KEP_CONFIG_H_
#define KEP_CONFIG_H_

/// Marks what the shared library exports.
#if defined(__GNUC__) || defined(__clang__)
#define KEP_EXPORT __attribute__((visibility("default")))
#else
#define KEP_EXPORT
#endif

#if defined(KEP_THREAD_SAFETY_ANALYSIS) && defined(__clang__)
#define KEP_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define KEP_THREAD_ANNOTATION_(x)
#endif

/// Marks a class whose objects are locks: `class KEP_CAPABILITY("mutex") Mutex;`
#define KEP_CAPABILITY(x) KEP_THREAD_ANNOTATION_(capability(x))

/// Marks a class whose objects hold a lock for their lifetime:
/// `class KEP_SCOPED_CAPABILITY MutexTenure { ... };`
#define KEP_SCOPED_CAPABILITY KEP_THREAD_ANNOTATION_(scoped_lockable)

/// A field read or written only under the named lock:
/// `int mCount KEP_GUARDED_BY(mMutex);`
#define KEP_GUARDED_BY(x) KEP_THREAD_ANNOTATION_(guarded_by(x))

/// A function whose caller must hold the named locks:
/// `void dropLocked() KEP_REQUIRES(mMutex);`
#define KEP_REQUIRES(...) KEP_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))

/// A function that returns holding the named locks (the object itself when
/// none is named): `MutexTenure(Mutex& m) KEP_ACQUIRE(m);`
#define KEP_ACQUIRE(...) KEP_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))

/// A function that releases the named locks (the object itself when none is
/// named): `void Unlock() KEP_RELEASE();`
#define KEP_RELEASE(...) KEP_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))

/// A function that holds the lock afterwards exactly when it returns the
/// given value: `bool Lock(int64_t timeout) KEP_TRY_ACQUIRE(true);`
#define KEP_TRY_ACQUIRE(...) KEP_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))

/// Exempts one function that implements a lock from the check:
/// `bool Mutex::Lock(int64_t timeout) KEP_NO_THREAD_SAFETY_ANALYSIS { ... }`
#define KEP_NO_THREAD_SAFETY_ANALYSIS KEP_THREAD_ANNOTATION_(no_thread_safety_analysis)

/// The threading layer's types appear in kep's headers only as pointers.
namespace Threads {
class KEP_CAPABILITY("mutex") Mutex;
class Sema;
class ThreadPtr;
class ThreadSafeLong;
}  // namespace Threads

#endif  // KEP_CONFIG_H_
