// corvane/containment.hpp: the launch options that place a child in a cgroup (Linux, cgroup v2):
// an existing one (cgroup), or one made for the child alone (own_cgroup), whose whole tree the
// handle can then signal, wait for and account for. Beside the other launch options; includes
// only the configuration.
#ifndef CORVANE_CONTAINMENT_HPP
#define CORVANE_CONTAINMENT_HPP

#include <corvane/config.hpp>

#include <string>  // std::string
#include <utility> // std::move

CORVANE_NAMESPACE_BEGIN

/// The child starts inside the existing cgroup v2 directory `path` (clone3 CLONE_INTO_CGROUP on
/// the shared-memory path, a write to its cgroup.procs before the exec on the fork path).
/// Every failure is a CalledProcessError with step() `cgroup`, filename() the path, and the
/// message `cgroup failed : <strerror>` (a missing directory, not a directory, no permission, a
/// cgroup that refuses processes) or `cgroup failed : not a cgroup v2 directory (cgroup v1)` /
/// `cgroup failed : not a cgroup v2 directory` (errno_value() EOPNOTSUPP). The handle does not
/// own the cgroup: kill_tree and the other tree calls do not reach it.
struct cgroup {
    /// The cgroup's directory (`/sys/fs/cgroup/unified/jobs`).
    ///@{
    cgroup(std::string path) : value(std::move(path)) {} // NOLINT
    cgroup(const char* path) : value(path) {}            // NOLINT
    ///@}
    /// The cgroup's directory.
    std::string value;
};

/// The child starts in a cgroup made for it alone: `corvane-<pid>-<n>` under `parent_dir`, by
/// default under the caller's own cgroup v2 (from /proc/self/cgroup and /proc/self/mountinfo).
/// The cgroup is removed once the child is collected and its whole tree has ended; kill_tree,
/// wait_tree and tree_usage then act on the whole tree, and stop, kill_on_destroy and the run
/// calls' timeout end the whole tree. The tree never outlives its handle: destroying the handle
/// kills what is left of it (as kill_on_destroy does), collects the child and removes the cgroup.
/// Failures are CalledProcessError with step() `own_cgroup`, filename() the directory concerned
/// and the message `own_cgroup failed : <strerror>` (`Permission denied`, ...), or `own_cgroup
/// failed : no cgroup v2 hierarchy is mounted` (errno_value() ENOENT); there is no fallback.
struct own_cgroup {
    /// Under the caller's own cgroup.
    own_cgroup() = default;
    /// Under the cgroup v2 directory `parent_dir`.
    ///@{
    own_cgroup(std::string parent_dir) : parent(std::move(parent_dir)) {} // NOLINT
    own_cgroup(const char* parent_dir) : parent(parent_dir) {}            // NOLINT
    ///@}
    /// The parent directory; empty for the caller's own cgroup.
    std::string parent;
};

CORVANE_NAMESPACE_END

#endif // CORVANE_CONTAINMENT_HPP
