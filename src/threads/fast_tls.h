// KEP_FAST_TLS: the storage model for thread-local variables on the hot path.
// The initial-exec model reads them with one instruction instead of the call
// that a shared library otherwise makes. They are few and small, so the static
// TLS space always holds them.
#ifndef KEP_SRC_THREADS_FAST_TLS_H_
#define KEP_SRC_THREADS_FAST_TLS_H_

#if defined(__GNUC__) || defined(__clang__)
#define KEP_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define KEP_FAST_TLS
#endif

#endif  // KEP_SRC_THREADS_FAST_TLS_H_
