// corvane/config.hpp: the build's configuration, read by every other file: which launch path is
// built in (shared-memory clone or fork), the sanitizers in use, the inline namespace that keeps
// the two paths apart, and CORVANE_INLINE, which decides between header-only and compiled mode.
// The bottom of the tree: it includes no other file of the library.
#ifndef CORVANE_CONFIG_HPP
#define CORVANE_CONFIG_HPP

// The launch without a pre-exec hook runs the child in the caller's memory (clone with CLONE_VM
// and CLONE_VFORK). It is written for, and tested on, Linux on x86-64 only (not x32): the clone3
// entry is x86-64 assembly and the kernel's signal layout differs elsewhere, so every other
// platform forks. ThreadSanitizer cannot follow a second thread of control that shares the
// parent's thread state, so builds under it always fork.
#if defined(__SANITIZE_THREAD__)
#define CORVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_ASAN 1
#endif
#endif
#if defined(__linux__) && defined(__x86_64__) && !defined(__ILP32__) && !defined(CORVANE_TSAN) &&  \
    !defined(CORVANE_NO_VFORK)
#define CORVANE_HAVE_VFORK_LAUNCH 1
#endif

// The launch path is part of the library's identity: translation units built with and without
// the shared-memory launch get distinct names for everything below, so linking them into one
// program is safe and each follows its own configuration.
#ifdef CORVANE_HAVE_VFORK_LAUNCH
#define CORVANE_ABI_NAMESPACE clone_v0
#else
#define CORVANE_ABI_NAMESPACE fork_v0
#endif

// The library's namespace, with the inline namespace of this build's launch path inside it.
#ifndef CORVANE_DOXYGEN
#define CORVANE_NAMESPACE_BEGIN                                                                    \
    namespace corvane {                                                                            \
    inline namespace CORVANE_ABI_NAMESPACE {
#define CORVANE_NAMESPACE_END                                                                      \
    }                                                                                              \
    }
#else
#define CORVANE_NAMESPACE_BEGIN namespace corvane {
#define CORVANE_NAMESPACE_END }
#endif

// Header-only by default: the out-of-line bodies (impl/*.ipp) are included by their headers
// and are inline. A program that links the compiled library (src/corvane.cpp, the CMake target
// corvane::compiled) defines CORVANE_COMPILED_LIB everywhere: the headers then declare only, and
// the bodies exist once, in the library.
#ifdef CORVANE_COMPILED_LIB
#define CORVANE_INLINE
#else
#define CORVANE_INLINE inline
#endif

#endif // CORVANE_CONFIG_HPP
