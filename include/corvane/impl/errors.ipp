// corvane/impl/errors.ipp: how the exceptions word their messages. Included by errors.hpp in
// header-only mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_ERRORS_IPP
#define CORVANE_IMPL_ERRORS_IPP

#include <corvane/errors.hpp>

#include <cstdio>  // snprintf
#include <cstring> // strerror

#include <string.h> // strsignal, sigdescr_np

CORVANE_NAMESPACE_BEGIN

CORVANE_INLINE std::string OSError::describe(const std::string& text, int err_no) {
    return text + " : " + std::strerror(err_no); // NOLINT(concurrency-mt-unsafe)
}

CORVANE_INLINE std::string CalledProcessError::signal_text(int sig) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE) &&                                                  \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char* fixed = ::sigdescr_np(sig))
        return fixed;
#endif
    const char* text = ::strsignal(sig); // NOLINT(concurrency-mt-unsafe): as strerror
    return text != nullptr ? text : "Unknown signal " + std::to_string(sig);
}

CORVANE_INLINE std::string CalledProcessError::last_error_line(const std::string& errs) {
    size_t end = errs.size();
    while (end > 0 && (errs[end - 1] == '\n' || errs[end - 1] == '\r'))
        --end;
    if (end == 0)
        return std::string();
    const size_t nl = errs.rfind('\n', end - 1);
    const size_t begin = nl == std::string::npos ? 0 : nl + 1;
    if (end - begin <= max_error_line)
        return errs.substr(begin, end - begin);
    size_t cut = begin + max_error_line;
    while (cut > begin && (static_cast<unsigned char>(errs[cut]) & 0xC0) == 0x80)
        --cut;
    return errs.substr(begin, cut - begin) + "...";
}

CORVANE_INLINE std::string TimeoutExpired::describe(const std::string& command,
                                                    std::chrono::nanoseconds timeout) {
    char secs[64];
    (void)std::snprintf(secs, sizeof secs, "%g", std::chrono::duration<double>(timeout).count());
    return "Command '" + command + "' timed out after " + secs + " seconds";
}

CORVANE_INLINE std::string CalledProcessError::describe_command(const std::string& command,
                                                                int code, bool by_signal,
                                                                const std::string& errs) {
    std::string text = "Command '" + command + "' ";
    if (by_signal)
        text += "died with signal " + std::to_string(code) + " (" + signal_text(code) + ")";
    else
        text += "returned non-zero exit status " + std::to_string(code);
    const std::string line = last_error_line(errs);
    if (!line.empty())
        text += ": " + line;
    return text;
}

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_ERRORS_IPP
