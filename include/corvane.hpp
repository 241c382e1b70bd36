// corvane: start and control child processes on POSIX systems.
//
// Include <corvane.hpp>, construct a corvane::Popen from a command string or an argument list
// plus launch options, then wait, poll, kill or communicate with the child. This header is the
// one a caller needs; it includes the tree below, from the top layer down:
//   corvane/process_set.hpp                many children on one thread; run_all
//   corvane/pipeline.hpp, corvane/run.hpp  pipelines; commands run to their end, wait_any
//   corvane/async.hpp                      an exchange the caller's event loop drives
//   corvane/popen.hpp                      the process handle
//   corvane/detail/settings.hpp            a handle's settings and the option deducer
//   corvane/detail/streams.hpp             the stream set and the exchange over it
//   corvane/detail/terminal.hpp            the pseudo-terminal and its options
//   corvane/detail/capture.hpp             capture blocks, deadlines, the exchange's state
//   corvane/detail/cgroup.hpp              the child's cgroup and what is done with its tree
//   corvane/options.hpp                    value types and launch options
//   corvane/containment.hpp                the options that place a child in a cgroup
//   corvane/attributes.hpp                 scheduling and privilege options
//   corvane/util.hpp, corvane/errors.hpp   descriptor routines; the exceptions
//   corvane/usage.hpp                      what a finished child used
//   corvane/config.hpp                     launch path, sanitizers, header-only or compiled
// The launch itself (detail/launch.hpp, detail/child.hpp, detail/system.hpp) is included only by
// the bodies in corvane/impl/. Header-only by default; define CORVANE_COMPILED_LIB and link the
// compiled library (CMake: corvane::compiled) to build those bodies once.
#ifndef CORVANE_HPP
#define CORVANE_HPP

/// The library's major version; the build system's project version is the same.
#define CORVANE_VERSION_MAJOR 0
/// The library's minor version.
#define CORVANE_VERSION_MINOR 4
/// The library's patch version.
#define CORVANE_VERSION_PATCH 0

#include <corvane/async.hpp>
#include <corvane/attributes.hpp>
#include <corvane/config.hpp>
#include <corvane/containment.hpp>
#include <corvane/errors.hpp>
#include <corvane/options.hpp>
#include <corvane/pipeline.hpp>
#include <corvane/popen.hpp>
#include <corvane/process_set.hpp>
#include <corvane/run.hpp>
#include <corvane/usage.hpp>
#include <corvane/util.hpp>

#endif // CORVANE_HPP
