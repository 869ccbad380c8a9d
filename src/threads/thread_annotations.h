// Clang thread-safety annotations. They expand to nothing for other compilers,
// so the library's own code states its locking contract once and clang checks
// it at compile time (-Wthread-safety). Hosts never see these macros: this
// header is internal.
#ifndef KEP_SRC_THREADS_THREAD_ANNOTATIONS_H_
#define KEP_SRC_THREADS_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KEP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KEP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KEP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KEP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KEP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KEP_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KEP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KEP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KEP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KEP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KEP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KEP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KEP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KEP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KEP_THREAD_ANNOTATION(no_thread_safety_analysis)

// Thread-local variables on the hot path: the initial-exec model reads them
// with one instruction instead of a call, which a shared library otherwise
// makes. They are few and small, so the static TLS space always holds them.
#if defined(__GNUC__) || defined(__clang__)
#define KEP_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define KEP_FAST_TLS
#endif

#endif  // KEP_SRC_THREADS_THREAD_ANNOTATIONS_H_
