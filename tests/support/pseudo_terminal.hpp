#pragma once

// A program on a pseudo-terminal of its own, as a person's terminal runs it: for what only a
// terminal shows (a pager, colour, bash's completion as it is typed). Linux only.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::testing {

class PseudoTerminal {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // Starts `argv` (argv[0] a path) on a new terminal of 100 columns and 30 lines, as the
    // leader of a session whose controlling terminal it is, with this process's environment
    // without the `unset` names and with `env` laid over it. Nothing when the terminal cannot be
    // had.
    static std::unique_ptr<PseudoTerminal> start(const std::vector<std::string>& argv,
                                                 const Env& env,
                                                 const std::vector<std::string>& unset = {});
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Types `keys` as a person would.
    void type(std::string_view keys);
    // Reads what the terminal shows until `text` is among it (counting from `from`, an offset in
    // shown()), or until `patience` is up. True when it appeared.
    bool wait_for(std::string_view text, std::size_t from = 0,
                  std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Reads until the program has ended and gives its exit status (-1: still running when
    // `patience` was up, then ended by force).
    int wait_for_exit(std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Everything the terminal has shown so far, escape sequences and carriage returns included.
    const std::string& shown() const { return shown_; }

  private:
    PseudoTerminal(int master, int pid) : master_(master), pid_(pid) {}
    // Reads what is there, waiting at most `wait`; false once the other side is closed.
    bool read_some(std::chrono::milliseconds wait);

    int master_ = -1;
    int pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string shown_;
};

}  // namespace orv::testing
