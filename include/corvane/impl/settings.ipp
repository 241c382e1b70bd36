// corvane/impl/settings.ipp: how each launch option lands in the handle's settings. Included by
// detail/settings.hpp in header-only mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_SETTINGS_IPP
#define CORVANE_IMPL_SETTINGS_IPP

#include <corvane/detail/settings.hpp>

#include <stdexcept> // std::invalid_argument
#include <utility>   // std::move, std::pair, std::swap

CORVANE_NAMESPACE_BEGIN

namespace detail {

CORVANE_INLINE void ArgumentDeducer::set_option(executable&& exe) {
    target->exe_path = std::move(exe.value);
}
CORVANE_INLINE void ArgumentDeducer::set_option(cwd&& dir) {
    target->work_dir = std::move(dir.value);
}
CORVANE_INLINE void ArgumentDeducer::set_option(bufsize&& bsiz) {
    if (bsiz.value < 0)
        throw std::invalid_argument("corvane: bufsize: a size is not negative");
    target->stream_set.buffer_size = bsiz.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(environment&& env) {
    target->env_overrides = std::move(env.value);
}
CORVANE_INLINE void ArgumentDeducer::set_option(defer_spawn&& defer) {
    target->defer_start = defer.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(shell&& sh) {
    target->use_shell = sh.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(session_leader&& sleader) {
    target->new_session = sleader.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(close_fds&& cfds) {
    target->close_all_fds = cfds.value;
}

// A later redirection of a stream replaces the earlier one whole: the earlier child end closes
// unless the other stream still writes to it (`shared`), the earlier parent end closes, and the
// option's ends move into the stream set. An option that holds no end (error{false}, or one
// moved from) replaces nothing.
CORVANE_INLINE void replace_stream(int& child_end, int& parent_end, int& new_child, int& new_parent,
                                   int shared) {
    if (new_child == -1 && new_parent == -1)
        return;
    if (child_end == shared)
        child_end = -1; // the other stream's now
    close_fd(child_end);
    close_fd(parent_end);
    child_end = new_child;
    parent_end = new_parent;
    new_child = new_parent = -1; // the stream set owns them now
}

// A PTY option gets its ends from the handle's terminal, opened by the first of them; the
// terminal's record of its streams follows every replacement.
CORVANE_INLINE void take_terminal_ends(Terminal& term, redirection& opt) {
    if (!opt.terminal)
        return;
    term.open();
    std::pair<int, int> ends = term.stream_ends();
    opt.read_fd = ends.first;   // the option's own until the stream set takes them
    opt.write_fd = ends.second; // (which end reads is sorted out by the caller)
}

CORVANE_INLINE void ArgumentDeducer::set_option(input&& inp) {
    Streams& s = target->stream_set;
    take_terminal_ends(target->term, inp); // child end reads, parent end writes: as a pipe's
    if (inp.read_fd == -1 && inp.write_fd == -1)
        return;
    replace_stream(s.stdin_rd, s.stdin_wr, inp.read_fd, inp.write_fd, -1);
    target->term.streams = (target->term.streams & ~terminal_in) | (inp.terminal ? terminal_in : 0);
}

CORVANE_INLINE void ArgumentDeducer::set_option(output&& out) {
    Streams& s = target->stream_set;
    Terminal& term = target->term;
    if (out.terminal) {
        take_terminal_ends(term, out);
        std::swap(out.read_fd, out.write_fd); // the child writes to its side
    }
    if (out.read_fd == -1 && out.write_fd == -1)
        return; // before standard error is handed a pipe it follows
    // Standard error that follows this output keeps its pipe; the parent reads it as the error.
    if (s.stdout_wr != -1 && s.stderr_wr == s.stdout_wr) {
        term.streams =
            (term.streams & ~terminal_err) | ((term.streams & terminal_out) ? terminal_err : 0);
        if (s.stderr_rd == -1) {
            s.stderr_rd = s.stdout_rd;
            s.stdout_rd = -1;
        }
    }
    replace_stream(s.stdout_wr, s.stdout_rd, out.write_fd, out.read_fd, s.stderr_wr);
    term.streams = (term.streams & ~terminal_out) | (out.terminal ? terminal_out : 0);
}

CORVANE_INLINE void ArgumentDeducer::set_option(error&& err) {
    Streams& s = target->stream_set;
    if (err.follow_output) {
        if (s.stdout_wr == -1)
            throw "Set output before redirecting error to output";
        if (s.stderr_wr != s.stdout_wr)
            close_fd(s.stderr_wr);
        close_fd(s.stderr_rd); // an earlier pipe's parent end goes with it
        s.stderr_wr = s.stdout_wr;
        Terminal& term = target->term;
        term.streams =
            (term.streams & ~terminal_err) | ((term.streams & terminal_out) ? terminal_err : 0);
        return;
    }
    if (err.terminal) {
        take_terminal_ends(target->term, err);
        std::swap(err.read_fd, err.write_fd); // the child writes to its side
    }
    if (err.read_fd == -1 && err.write_fd == -1)
        return;
    replace_stream(s.stderr_wr, s.stderr_rd, err.write_fd, err.read_fd, s.stdout_wr);
    target->term.streams =
        (target->term.streams & ~terminal_err) | (err.terminal ? terminal_err : 0);
}

CORVANE_INLINE void ArgumentDeducer::set_option(preexec_func&& prefunc) {
    target->preexec = std::move(prefunc);
    target->has_preexec = true;
}
CORVANE_INLINE void ArgumentDeducer::set_option(kill_on_destroy&& kod) {
    target->kill_at_destruction = kod.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(timeout&& limit) {
    target->has_run_timeout = true;
    target->run_timeout = limit.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(env_clear&& clear) {
    target->clear_env = clear.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(env_remove&& names) {
    target->env_removals = std::move(names.value);
}
CORVANE_INLINE void ArgumentDeducer::set_option(creation_mask&& mask) {
    target->set_umask = true;
    target->child_umask = mask.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(process_group&& pg) {
    if (pg.value < 0)
        throw std::invalid_argument("corvane: process_group: a group id is not negative");
    target->set_pgid = true;
    target->child_pgid = pg.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(user_id&& uid) {
    target->set_uid = true;
    target->child_uid = uid.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(group_id&& gid) {
    target->set_gid = true;
    target->child_gid = gid.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(extra_groups&& gids) {
    target->set_groups = true;
    target->child_groups = std::move(gids.value);
}
CORVANE_INLINE void ArgumentDeducer::set_option(resource_limit&& limit) {
    target->child_limits.push_back(limit);
}
CORVANE_INLINE void ArgumentDeducer::set_option(parent_death_signal&& sig) {
    if (sig.value < 0 || sig.value >= 65)
        throw std::invalid_argument("corvane: parent_death_signal: not a signal number");
    target->death_signal = sig.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(pass_fds&& fds) {
    for (int fd : fds.value)
        if (fd < 0)
            throw std::invalid_argument("corvane: pass_fds: a descriptor is not negative");
    target->kept_fds = std::move(fds.value);
}
CORVANE_INLINE void ArgumentDeducer::set_option(input_text&& text) {
    set_option(input(PIPE));
    target->run_input = std::move(text.value);
    target->has_run_input = true;
}
CORVANE_INLINE void ArgumentDeducer::set_option(check&& chk) {
    target->run_check = chk.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(overlap_exec&& overlap) {
    target->overlap_launch = overlap.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(terminal_size&& size) {
    check_terminal_size("terminal_size", size.rows, size.cols);
    target->term.size_given = true;
    target->term.rows = size.rows;
    target->term.cols = size.cols;
}
CORVANE_INLINE void ArgumentDeducer::set_option(terminal_echo&& echo) {
    target->term.echo = echo.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(terminal_raw&& raw) {
    target->term.raw = raw.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(niceness&& nice_value) {
    target->set_nice = true;
    target->child_nice = nice_value.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(cpu_affinity&& cpus) {
    target->cpu_mask = std::move(cpus.mask);
}
CORVANE_INLINE void ArgumentDeducer::set_option(io_priority&& prio) {
    target->child_ioprio = prio.value;
}
CORVANE_INLINE void ArgumentDeducer::set_option(no_new_privileges&& nnp) {
    target->no_new_privs = nnp.value;
}

} // namespace detail

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_SETTINGS_IPP
