// corvane/impl/pipeline.ipp: the bodies of Pipeline. Included by pipeline.hpp in header-only
// mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_PIPELINE_IPP
#define CORVANE_IMPL_PIPELINE_IPP

#include <corvane/pipeline.hpp>

#include <stdexcept> // std::invalid_argument

#include <signal.h> // SIGSTOP, SIGKILL

CORVANE_NAMESPACE_BEGIN

CORVANE_INLINE void Pipeline::start() {
    if (stages.empty())
        throw std::invalid_argument("corvane: pipeline: no stage");
    if (started)
        throw std::logic_error("corvane: pipeline: already started");
    const size_t n = stages.size();
    for (size_t i = 0; i < n; ++i) {
        const detail::Streams& s = stages[i]->stream_set;
        if (i > 0 && (s.stdin_rd != -1 || s.stdin_wr != -1))
            throw std::invalid_argument("corvane: pipeline: only the first stage's input can be "
                                        "redirected");
        if (i + 1 < n && (s.stdout_wr != -1 || s.stdout_rd != -1))
            throw std::invalid_argument("corvane: pipeline: only the last stage's output can be "
                                        "redirected");
    }
    started = true;
    int carry = -1; // the read end of the pipe into the next stage, until that stage owns it
    size_t launched = 0;
    try {
        for (size_t i = 0; i < n; ++i) {
            detail::Streams& s = stages[i]->stream_set;
            if (carry != -1) {
                s.stdin_rd = carry;
                carry = -1;
            }
            if (i + 1 < n) {
                std::pair<int, int> p = util::pipe_cloexec();
                s.stdout_wr = p.second;
                carry = p.first;
            }
            stages[i]->start_process();  // closes this stage's ends in the parent
            stages[i]->confirm_launch(); // with overlap_exec too, a failed stage stops here
            ++launched;
        }
    } catch (...) {
        detail::close_fd(carry);
        // The stage that failed; refused before its child existed, it still holds the pipes'
        // ends made for it.
        detail::Streams& failed = stages[launched]->stream_set;
        if (launched > 0)
            detail::close_fd(failed.stdin_rd);
        if (launched + 1 < n)
            detail::close_fd(failed.stdout_wr);
        // Every started stage is stopped, then killed, then collected: a stage left running
        // while its neighbour dies would see the end of its input, or a broken pipe, and end on
        // its own (so much the likelier when the caller's SIGCHLD handler takes long between
        // two kills). A stopped stage runs no more, and each dies by SIGKILL.
        for (size_t i = 0; i < launched; ++i)
            stages[i]->kill(SIGSTOP);
        for (size_t i = 0; i < launched; ++i)
            stages[i]->kill(SIGKILL);
        for (size_t i = 0; i < launched; ++i) {
            try {
                (void)stages[i]->wait();
            } catch (...) { // the first failure is the one to report
            }
        }
        throw;
    }
}

CORVANE_INLINE std::pair<Buffer, Buffer> Pipeline::communicate(const char* msg, size_t length) {
    if (!started)
        throw std::logic_error("corvane: pipeline: communicate before start");
    // One exchange over the first stage's input and the last stage's outputs.
    detail::Streams joined;
    detail::Streams& first = stages.front()->stream_set;
    detail::Streams& last = stages.back()->stream_set;
    joined.in_file = std::move(first.in_file);
    joined.out_file = std::move(last.out_file);
    joined.err_file = std::move(last.err_file);
    std::pair<Buffer, Buffer> res;
    try {
        res = joined.communicate(msg, length);
    } catch (...) {
        first.in_file = std::move(joined.in_file);
        last.out_file = std::move(joined.out_file);
        last.err_file = std::move(joined.err_file);
        throw;
    }
    first.in_file = std::move(joined.in_file);
    last.out_file = std::move(joined.out_file);
    last.err_file = std::move(joined.err_file);
    (void)wait();
    return res;
}

CORVANE_INLINE std::vector<int> Pipeline::wait() {
    std::vector<int> codes;
    codes.reserve(stages.size());
    for (const std::unique_ptr<Popen>& st : stages) {
        (void)st->wait();
        codes.push_back(st->retcode());
    }
    return codes;
}

CORVANE_INLINE std::vector<int> Pipeline::returncodes() const {
    std::vector<int> codes;
    codes.reserve(stages.size());
    for (const std::unique_ptr<Popen>& st : stages)
        codes.push_back(st->retcode());
    return codes;
}

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_PIPELINE_IPP
