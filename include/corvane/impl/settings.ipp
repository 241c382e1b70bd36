// corvane/impl/settings.ipp: how each launch option lands in the handle's settings. Included by
// detail/settings.hpp in header-only mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_SETTINGS_IPP
#define CORVANE_IMPL_SETTINGS_IPP

#include <corvane/detail/settings.hpp>

#include <stdexcept> // std::invalid_argument
#include <utility>   // std::move

namespace corvane {
#ifndef CORVANE_DOXYGEN
inline namespace CORVANE_ABI_NAMESPACE {
#endif

namespace detail {

CORVANE_INLINE void ArgumentDeducer::set_option(executable&& exe) {
    target->exe_path = std::move(exe.value);
}
CORVANE_INLINE void ArgumentDeducer::set_option(cwd&& dir) {
    target->work_dir = std::move(dir.value);
}
CORVANE_INLINE void ArgumentDeducer::set_option(bufsize&& bsiz) {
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

// A later redirection of the same stream replaces an earlier one; the replaced descriptor is
// closed unless another stream still uses it (`shared`).
CORVANE_INLINE void replace_fd(int& field, int& incoming, int shared) {
    if (incoming == -1)
        return;
    if (field == shared)
        field = -1; // the other stream's now
    close_fd(field);
    field = incoming;
    incoming = -1; // the stream set owns it now
}

CORVANE_INLINE void ArgumentDeducer::set_option(input&& inp) {
    Streams& s = target->stream_set;
    replace_fd(s.stdin_rd, inp.read_fd, -1);
    replace_fd(s.stdin_wr, inp.write_fd, -1);
}

CORVANE_INLINE void ArgumentDeducer::set_option(output&& out) {
    Streams& s = target->stream_set;
    replace_fd(s.stdout_wr, out.write_fd, s.stderr_wr);
    replace_fd(s.stdout_rd, out.read_fd, -1);
}

CORVANE_INLINE void ArgumentDeducer::set_option(error&& err) {
    Streams& s = target->stream_set;
    if (err.follow_output) {
        if (s.stdout_wr == -1)
            throw "Set output before redirecting error to output";
        if (s.stderr_wr != s.stdout_wr)
            close_fd(s.stderr_wr);
        s.stderr_wr = s.stdout_wr;
        return;
    }
    replace_fd(s.stderr_wr, err.write_fd, s.stdout_wr);
    replace_fd(s.stderr_rd, err.read_fd, -1);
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

} // namespace detail

#ifndef CORVANE_DOXYGEN
} // namespace CORVANE_ABI_NAMESPACE
#endif
} // namespace corvane

#endif // CORVANE_IMPL_SETTINGS_IPP
