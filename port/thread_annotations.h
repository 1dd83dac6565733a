// Clang's thread-safety annotations, as macros that vanish on other compilers.
//
// Lock types declare themselves a capability; fields name the lock that guards them
// (GUARDED_BY), functions the locks they need held (REQUIRES) or take (ACQUIRE). With
// -Wthread-safety, clang checks every access against them at compile time.
#pragma once

#if defined(__clang__)
#define VT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VT_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VT_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VT_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VT_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VT_THREAD_ANNOTATION(no_thread_safety_analysis)
