// The compiled mode's one source: the library's out-of-line bodies, built once. A program that
// links this defines CORVANE_COMPILED_LIB in every unit that includes <corvane.hpp> (the CMake
// target corvane::compiled does it), and builds this file with the same launch-path macros
// (CORVANE_NO_VFORK) as its own units.
#ifndef CORVANE_COMPILED_LIB
#define CORVANE_COMPILED_LIB 1
#endif

#include <corvane.hpp>

#include <corvane/impl/async.ipp>
#include <corvane/impl/attributes.ipp>
#include <corvane/impl/capture.ipp>
#include <corvane/impl/cgroup.ipp>
#include <corvane/impl/containment.ipp>
#include <corvane/impl/errors.ipp>
#include <corvane/impl/options.ipp>
#include <corvane/impl/pipeline.ipp>
#include <corvane/impl/popen.ipp>
#include <corvane/impl/process_set.ipp>
#include <corvane/impl/reading.ipp>
#include <corvane/impl/run.ipp>
#include <corvane/impl/settings.ipp>
#include <corvane/impl/streams.ipp>
#include <corvane/impl/terminal.ipp>
