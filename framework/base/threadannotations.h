// Clang's thread-safety attributes, so the compiler checks which lock guards what. Other compilers see
// nothing; CI compiles once with Clang's -Wthread-safety to check them.
#pragma once

#if defined(__clang__)
// Under Clang each macro becomes the matching attribute; elsewhere it expands to nothing, so
// annotated declarations compile unchanged.
#define KOVIRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KOVIRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KOVIRA_THREAD_ANNOTATION(capability(x))
// Marks an RAII holder: the analysis treats the lock as held from its constructor to its
// destructor.
#define SCOPED_CAPABILITY KOVIRA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KOVIRA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KOVIRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KOVIRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KOVIRA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must already hold the named locks on entry.
#define REQUIRES(...) KOVIRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KOVIRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KOVIRA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KOVIRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KOVIRA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KOVIRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the named lock, since the function takes it itself.
#define EXCLUDES(...) KOVIRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KOVIRA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KOVIRA_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function whose locking it cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS KOVIRA_THREAD_ANNOTATION(no_thread_safety_analysis)
