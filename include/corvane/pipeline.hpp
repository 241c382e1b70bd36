// corvane/pipeline.hpp: commands connected output to input, as a shell's `a | b | c`. The top
// of the tree, beside the run-to-end calls: it builds on the handle alone.
#ifndef CORVANE_PIPELINE_HPP
#define CORVANE_PIPELINE_HPP

#include <corvane/popen.hpp>

#include <memory>      // std::unique_ptr
#include <string>      // std::string
#include <string_view> // std::string_view
#include <utility>     // std::pair
#include <vector>      // std::vector

CORVANE_NAMESPACE_BEGIN

/// Commands connected standard output to standard input, as a shell's `a | b | c`.
/// The first stage's input, the last stage's output and every stage's error are configured with
/// the usual options on add; an inner stage's input or output is the pipeline's (giving one
/// throws std::invalid_argument at start). The parent keeps no copy of an inner pipe end: when a
/// later stage ends early, an earlier one gets SIGPIPE or EPIPE, as in a shell. Destroying a
/// pipeline destroys its handles, which leave their children alone (unless kill_on_destroy).
///
/// @code
/// Pipeline pl;
/// pl.add({"printf", "a\nx\nxx\n"}).add({"grep", "x"}).add({"wc", "-l"}, output{PIPE});
/// pl.start();
/// std::pair<Buffer, Buffer> res = pl.communicate(); // "2\n"
/// std::vector<int> codes = pl.returncodes();        // {0, 0, 0}, like PIPESTATUS
/// @endcode
class Pipeline {
public:
    /// An empty pipeline.
    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    /// Movable, not copyable.
    ///@{
    Pipeline(Pipeline&&) = default;
    Pipeline& operator=(Pipeline&&) = default;
    ///@}
    ~Pipeline() = default;

    /// Adds a stage, built as a deferred Popen of the command and options; nothing is started
    /// before start.
    /// The options' files are opened here, so their exceptions come from add.
    ///@{
    template <typename... Args>
    Pipeline& add(const std::string& command, Args&&... options) {
        stages.emplace_back(new Popen(command, std::forward<Args>(options)..., defer_spawn{true}));
        return *this;
    }
    template <typename... Args>
    Pipeline& add(std::initializer_list<const char*> command, Args&&... options) {
        stages.emplace_back(new Popen(command, std::forward<Args>(options)..., defer_spawn{true}));
        return *this;
    }
    template <typename... Args>
    Pipeline& add(std::vector<std::string> command, Args&&... options) {
        stages.emplace_back(
            new Popen(std::move(command), std::forward<Args>(options)..., defer_spawn{true}));
        return *this;
    }
    ///@}

    /// Connects and starts every stage, first to last.
    /// If one cannot be started, the pipes made for it are closed, the stages already running are
    /// all stopped, then all killed with SIGKILL (so each reports SIGKILL) and collected, and its
    /// exception passes on. Throws std::invalid_argument (`corvane: pipeline: no stage`,
    /// `corvane: pipeline: only the first stage's input can be redirected`, `corvane: pipeline:
    /// only the last stage's output can be redirected`), std::logic_error `corvane: pipeline:
    /// already started` for a second start, and what a launch throws.
    void start();

    /// Feeds msg (may be null) to the first stage's input pipe, collects the last stage's output
    /// and error pipes to their end, then waits for every stage; as Popen::communicate.
    /// Throws std::logic_error `corvane: pipeline: communicate before start`, and what
    /// Popen::communicate throws.
    ///@{
    std::pair<Buffer, Buffer> communicate(const char* msg, size_t length);
    std::pair<Buffer, Buffer> communicate() { return communicate(nullptr, 0); }
    std::pair<Buffer, Buffer> communicate(std::string_view msg) {
        return communicate(msg.data(), msg.size());
    }
    ///@}

    /// Waits for every stage, in order; their return codes. Throws OSError.
    std::vector<int> wait();

    /// The return codes recorded so far (-1 for a stage not yet collected).
    std::vector<int> returncodes() const;

    /// The number of stages.
    size_t size() const noexcept { return stages.size(); }
    /// The handle of stage i, counted from 0; throws std::out_of_range past the last.
    Popen& operator[](size_t i) { return *stages.at(i); }

private:
    std::vector<std::unique_ptr<Popen>> stages;
    bool started = false;
};

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/pipeline.ipp>
#endif

#endif // CORVANE_PIPELINE_HPP
