#pragma once

namespace velk::test {

// Throughput ratios measured under the thread sanitizer say more about its instrumentation
// (every access shadowed, a global lock on some paths) than about the code; tests that
// compare rates report them there but do not judge them.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace velk::test
