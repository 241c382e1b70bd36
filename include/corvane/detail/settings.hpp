// corvane/detail/settings.hpp: everything a handle was told before its launch (program,
// arguments, streams, directory, environment, attributes), kept in one record that the launch
// reads, and the deducer that applies the options to it in order. Above the stream set; below
// the child steps, which read the record.
#ifndef CORVANE_DETAIL_SETTINGS_HPP
#define CORVANE_DETAIL_SETTINGS_HPP

#include <corvane/attributes.hpp>
#include <corvane/detail/streams.hpp>
#include <corvane/detail/terminal.hpp>

#include <chrono> // std::chrono::nanoseconds
#include <map>    // std::map
#include <string> // std::string
#include <vector> // std::vector

#include <sys/types.h> // mode_t, pid_t, uid_t, gid_t

CORVANE_NAMESPACE_BEGIN

namespace detail {

// What a handle was told before its launch, in one record: the launch builds its plan from it,
// and the child reads it (in the shared-memory case, this very object). Moves whole with the
// handle. A handle's own state (its child, its status) is kept apart, in the handle.
struct LaunchSettings {
    Streams stream_set;
    bool defer_start = false;
    bool close_all_fds = false;
    bool has_preexec = false;
    bool use_shell = false;
    bool new_session = false;
    std::string exe_path;
    std::string work_dir;
    std::map<std::string, std::string> env_overrides;
    preexec_func preexec;
    std::string command_text;
    std::vector<std::string> arg_list;
    std::vector<char*> c_argv;
    bool from_string = false; // the shell receives command_text whole
    bool kill_at_destruction = false;
    bool has_run_timeout = false; // the timeout option for the run-to-end calls
    std::chrono::nanoseconds run_timeout{0};
    // Environment and the launch attributes the child applies.
    bool clear_env = false;
    std::vector<std::string> env_removals;
    bool set_umask = false;
    mode_t child_umask = 0;
    bool set_pgid = false;
    pid_t child_pgid = 0;
    bool set_uid = false;
    uid_t child_uid = 0;
    bool set_gid = false;
    gid_t child_gid = 0;
    bool set_groups = false;
    std::vector<gid_t> child_groups;
    std::vector<resource_limit> child_limits;
    int death_signal = 0;
    std::vector<int> kept_fds;
    Terminal term; // the pseudo-terminal of the streams given PTY
    // The scheduling and privilege attributes.
    bool set_nice = false;
    int child_nice = 0;
    std::vector<unsigned long> cpu_mask; // empty: the caller's affinity
    int child_ioprio = -1;               // -1: the caller's
    bool no_new_privs = false;
    // Read by the run-to-end calls.
    std::string run_input;
    bool has_run_input = false;
    bool run_check = false;
    bool overlap_launch = false; // the outcome of the launch is learned later
};

// Applies one launch option to the settings of the handle under construction.
class ArgumentDeducer {
public:
    explicit ArgumentDeducer(LaunchSettings* settings) : target(settings) {}
    void set_option(executable&& exe);
    void set_option(cwd&& dir);
    void set_option(bufsize&& bsiz);
    void set_option(environment&& env);
    void set_option(defer_spawn&& defer);
    void set_option(shell&& sh);
    void set_option(session_leader&& sleader);
    void set_option(close_fds&& cfds);
    void set_option(input&& inp);
    void set_option(output&& out);
    void set_option(error&& err);
    void set_option(preexec_func&& prefunc);
    void set_option(kill_on_destroy&& kod);
    void set_option(timeout&& limit);
    void set_option(env_clear&& clear);
    void set_option(env_remove&& names);
    void set_option(creation_mask&& mask);
    void set_option(process_group&& pg);
    void set_option(user_id&& uid);
    void set_option(group_id&& gid);
    void set_option(extra_groups&& gids);
    void set_option(resource_limit&& limit);
    void set_option(parent_death_signal&& sig);
    void set_option(pass_fds&& fds);
    void set_option(input_text&& text);
    void set_option(check&& chk);
    void set_option(terminal_size&& size);
    void set_option(terminal_echo&& echo);
    void set_option(terminal_raw&& raw);
    void set_option(niceness&& nice_value);
    void set_option(cpu_affinity&& cpus);
    void set_option(io_priority&& prio);
    void set_option(no_new_privileges&& nnp);
    void set_option(overlap_exec&& overlap);

private:
    LaunchSettings* target;
};

} // namespace detail

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/settings.ipp>
#endif

#endif // CORVANE_DETAIL_SETTINGS_HPP
