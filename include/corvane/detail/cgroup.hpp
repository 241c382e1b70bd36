// corvane/detail/cgroup.hpp: the cgroup a child is placed in (ControlGroup): opening an existing
// cgroup v2 directory, making and removing one of the child's own, and what a handle does with
// its whole tree there (kill, wait for its end, read its usage). Above the exchange's deadlines
// and the usage record; below the settings, which hold one.
#ifndef CORVANE_DETAIL_CGROUP_HPP
#define CORVANE_DETAIL_CGROUP_HPP

#include <corvane/containment.hpp>
#include <corvane/detail/capture.hpp>
#include <corvane/usage.hpp>

#include <string> // std::string

CORVANE_NAMESPACE_BEGIN

namespace detail {

// Where a child is to start, and, for a cgroup of its own, that cgroup until it is removed. The
// launch descriptors (the directory for CLONE_INTO_CGROUP, cgroup.procs for a child that moves
// itself) are opened before the launch and closed after it; an own cgroup's directory stays open
// until the cgroup is removed. Moves whole with the handle's settings.
class ControlGroup {
public:
    enum Kind { none, existing, own };

    ControlGroup() = default;
    ControlGroup(ControlGroup&& other) noexcept;
    ControlGroup& operator=(ControlGroup&&) = delete;
    ControlGroup(const ControlGroup&) = delete;
    ControlGroup& operator=(const ControlGroup&) = delete;
    ~ControlGroup(); // closes the descriptors; the handle removes the cgroup

    void place_in(std::string dir);        // the cgroup option
    void make_own(std::string parent_dir); // the own_cgroup option

    // Opens, and for an own cgroup first makes, the directory; throws CalledProcessError.
    void prepare();
    // After the launch: the child no longer needs the launch descriptors.
    void close_launch_fds() noexcept;
    // After a failed launch, its child collected: nothing of the cgroup is left.
    void discard() noexcept;

    Kind kind() const noexcept { return what; }
    // An own cgroup that exists now.
    bool live() const noexcept { return what == own && dir_fd != -1; }
    const std::string& path() const noexcept { return dir; }
    int directory_fd() const noexcept { return what != none ? dir_fd : -1; }
    int procs_fd() const noexcept { return procs; }

    // Own cgroup only. Signals every process in it: cgroup.kill for SIGKILL, else the pids of
    // cgroup.procs while the cgroup is frozen (none can fork or end meanwhile). Throws OSError.
    void signal_all(int sig);
    // Whether a process is left in it (cgroup.events `populated`); throws OSError.
    bool populated() const;
    // Waits until no process is left, at most until the deadline: whether it emptied.
    bool wait_empty(const Deadline& deadline) const;
    // Removes it once empty, keeping its last figures; whether it is gone.
    bool remove_if_empty() noexcept;
    // The tree's figures: read now while it exists, else those kept at its removal.
    ResourceUsage usage() const;

private:
    void open_directory(const char* step, bool with_procs);
    std::string read_entry(const char* name) const; // a file of the cgroup; throws OSError
    void write_entry(const char* name, const char* text) const;
    bool wait_events(const char* key, const char* value, const Deadline& deadline) const;

    Kind what = none;
    std::string dir;    // the cgroup's directory once known (own: after prepare)
    std::string parent; // own: where to make it, empty for the caller's own cgroup
    int dir_fd = -1;
    int procs = -1;
    ResourceUsage kept_usage;
};

// The directory of the caller's own cgroup v2 (its `0::` line, on the cgroup2 mount); empty with
// errno set when there is none.
std::string own_cgroup_directory();

} // namespace detail

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/cgroup.ipp>
#endif

#endif // CORVANE_DETAIL_CGROUP_HPP
