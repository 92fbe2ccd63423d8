/*
 * Turns a failed start into an error whose detail names the program, the step and the cause.
 * start_failure takes the step's words from step_words and puts them between the other two.
 */
#include <orv/platform/start_failure.hpp>

#include <string>

namespace orv::platform::detail {

namespace {

std::string_view step_words(StartStep step) {
    switch (step) {
        case StartStep::Streams:
            return "making its standard streams";
        case StartStep::Search:
            return "finding the program";
        case StartStep::Job:
            return "making its job object";
        case StartStep::Launch:
            return "making a new process";
        case StartStep::ParentDeathSignal:
            return "asking to end with this process";
        case StartStep::ParentGone:
            return "this process was ending";
        case StartStep::Session:
            return "starting a session of its own";
        case StartStep::StandardStreams:
            return "placing its standard streams";
        case StartStep::Exec:
            return "running it";
        case StartStep::Resume:
            return "letting it run";
    }
    // Reached only by a value that matches no enumerator, since each one returns from the switch.
    return "starting it";
}

}  // namespace

base::IoError start_failure(std::string_view program, StartStep step, const base::IoError& cause) {
    // Copying the cause keeps its code; only detail is replaced. For "git" at Exec it reads
    // "cannot start git: running it: " and then the cause's message.
    base::IoError error = cause;
    error.detail = "cannot start " + std::string(program) + ": " + std::string(step_words(step)) +
                   ": " + cause.message();
    return error;
}

}  // namespace orv::platform::detail
