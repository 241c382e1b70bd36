// corvane/impl/containment.ipp: the handle's calls on the child's whole tree (its own cgroup or
// its process group). Included by popen.hpp in header-only mode, built once by src/corvane.cpp
// in compiled mode.
#ifndef CORVANE_IMPL_CONTAINMENT_IPP
#define CORVANE_IMPL_CONTAINMENT_IPP

#include <corvane/detail/launch.hpp>
#include <corvane/popen.hpp>

#include <cerrno>    // errno, EINVAL, ENOSYS
#include <stdexcept> // std::logic_error, std::invalid_argument

#include <signal.h> // killpg, SIGKILL

CORVANE_NAMESPACE_BEGIN

// A group the child leads: its own session, or a new group (process_group{0}). A group it joined
// is another's, and not its tree.
CORVANE_INLINE bool Popen::group_of_its_own() const noexcept {
    return new_session || (set_pgid && child_pgid == 0);
}

CORVANE_INLINE void Popen::kill_tree(int sig) {
    if (sig <= 0 || sig >= 65)
        throw std::invalid_argument("corvane: kill_tree: not a signal number");
    if (tree_group.kind() == detail::ControlGroup::own) {
        detail::StatusLock lock(status_mutex); // against a removal by a thread that collects
        tree_group.signal_all(sig);
        return;
    }
    if (!group_of_its_own())
        throw std::logic_error(
            "corvane: kill_tree: the child has no cgroup or process group of its own");
    settle_launch(); // an overlapped launch's outcome first, as kill learns it
    // Under the lock the child cannot be collected: its pid is still its group's id.
    detail::StatusLock lock(status_mutex);
    if (!child_started || child_reaped)
        return;
    const int fd = child_pidfd.load();
    if (fd == -1 ||
        (detail::sys::pidfd_signal_group(fd, sig) == -1 && (errno == EINVAL || errno == ENOSYS)))
        (void)::killpg(child_pid, sig); // a kernel before the group flag
}

CORVANE_INLINE int Popen::wait_tree() {
    return wait_tree_until(detail::Deadline(), std::chrono::nanoseconds(0));
}

CORVANE_INLINE int Popen::wait_tree_until(const detail::Deadline& deadline,
                                          std::chrono::nanoseconds limit) {
    if (tree_group.kind() != detail::ControlGroup::own)
        throw std::logic_error("corvane: wait_tree: the child has no cgroup of its own");
    const int code =
        !child_reaped ? wait_until(deadline, limit) : (lost_status ? 0 : exit_code.load());
    if (!tree_group.wait_empty(deadline))
        throw TimeoutExpired(command_line(), limit);
    detail::StatusLock lock(status_mutex);
    (void)tree_group.remove_if_empty();
    return code;
}

CORVANE_INLINE ResourceUsage Popen::tree_usage() const {
    if (tree_group.kind() != detail::ControlGroup::own)
        return ResourceUsage();
    return tree_group.usage();
}

// The signal that ends the child: to its whole cgroup when it has one of its own, else as kill
// sends it.
CORVANE_INLINE void Popen::signal_for_end(int sig) {
    if (tree_group.live())
        kill_tree(sig);
    else
        kill(sig);
}

// Kills the child (its whole cgroup of its own) and collects it, and its tree where there is one.
CORVANE_INLINE void Popen::kill_and_collect() {
    if (tree_group.live()) {
        kill_tree(SIGKILL);
        (void)wait_tree();
        return;
    }
    kill(SIGKILL);
    (void)wait();
}

// A cgroup of its own does not outlive the handle: what is left of the tree is killed, the child
// collected, and the cgroup removed once empty.
CORVANE_INLINE void Popen::end_tree() noexcept {
    if (!tree_group.live())
        return;
    try {
        kill_tree(SIGKILL);
        (void)wait_tree();
    } catch (...) { // a destructor reports nothing; the descriptors still close
    }
}

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_CONTAINMENT_IPP
