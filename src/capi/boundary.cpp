/*
 * Turns the library's failures into the codes and messages a C caller sees, and makes, names and
 * closes the home handle. A failure travels as a Failure value until report copies it into an
 * orv_error, which the caller owns and gives back to orv_error_free. The handle keeps an absolute
 * path that later calls install as their home.
 */
#include <orv/capi/boundary.hpp>

#include <system_error>
#include <variant>

#include <orv/platform/error_text.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/redact.hpp>
#include <orv/version.hpp>

namespace orv::capi {
namespace {

// Handed out when not even an error can be allocated; orv_error_free leaves it alone.
orv_error out_of_memory{ORV_ERR_NO_MEMORY, "out of memory"};

// Each alternative has its own overload and there is no catch-all, so a new kind of error does not
// compile until it is given a code.
orv_code code_of(const tracked::TrackedError& error) {
    struct Code {
        orv_code operator()(const tracked::GitUnavailable&) const {
            return ORV_ERR_GIT_UNAVAILABLE;
        }
        orv_code operator()(const tracked::GitFailed&) const { return ORV_ERR_GIT; }
        orv_code operator()(const tracked::Io&) const { return ORV_ERR_IO; }
        orv_code operator()(const tracked::InvalidId&) const { return ORV_ERR_INVALID_ID; }
        orv_code operator()(const tracked::WorktreeFailed&) const { return ORV_ERR_WORKTREE; }
        // No operation of a home takes a trigger: meeting one here is the library's fault.
        orv_code operator()(const tracked::InvalidTrigger&) const { return ORV_ERR_INTERNAL; }
    };
    return std::visit(Code{}, error);
}

}  // namespace

std::unexpected<Failure> fail(const tracked::TrackedError& error) {
    return fail(code_of(error), sync::without_passwords(tracked::message(error)));
}

// Wrapped as an Io error so that it gets ORV_ERR_IO and the same password stripping as the rest.
std::unexpected<Failure> fail(const base::IoError& error) {
    return fail(tracked::TrackedError(tracked::Io{error}));
}

// For example, missing("agent id") reads "no agent id given (NULL)".
std::unexpected<Failure> missing(std::string_view what) {
    return fail(ORV_ERR_INVALID_ARGUMENT, "no " + std::string(what) + " given (NULL)");
}

// Must not throw, as it runs inside guarded's catch handlers. If copying the message or making the
// error runs out of memory, the caller gets the static error, still with the failure's own code as
// the return value.
orv_code report(const Failure& failure, orv_error** error) noexcept {
    if (error == nullptr) {
        return failure.code;
    }
    try {
        std::string message = failure.message;
        // guarded passes no text for a bad_alloc, so that nothing is allocated before this point;
        // the words are supplied here.
        if (message.empty()) {
            message = failure.code == ORV_ERR_NO_MEMORY ? "out of memory" : "failed";
        }
        *error = new orv_error{failure.code, std::move(message)};
    } catch (...) {
        *error = &out_of_memory;
    }
    return failure.code;
}

}  // namespace orv::capi

using namespace orv;

extern "C" {

orv_code orv_error_code(const orv_error* error) {
    return error == nullptr ? ORV_OK : error->code;
}

const char* orv_error_message(const orv_error* error) {
    return error == nullptr ? "" : error->message.c_str();
}

// NULL is fine, as delete ignores it.
void orv_error_free(orv_error* error) {
    if (error != &capi::out_of_memory) {
        delete error;
    }
}

const char* orv_version(void) {
    return ORV_VERSION_STRING;
}

// Runs under guarded, not with_home, because there is no handle yet. It neither looks for the
// directory nor makes it, so opening a home that does not exist succeeds.
orv_code orv_home_open(const char* path, orv_home** home, orv_error** error) {
    return capi::guarded(error, [&]() -> capi::Outcome<> {
        if (home == nullptr) {
            return capi::missing("place for the home");
        }
        if (path != nullptr && *path == '\0') {
            return capi::fail(ORV_ERR_INVALID_ARGUMENT,
                              "an empty home path (NULL picks the default home)");
        }
        // Fixed now: a later change of ORV_HOME or of the current directory leaves the handle
        // where it was opened.
        const std::filesystem::path named =
            path == nullptr ? owlery::home_location() : platform::path_from_utf8(path);
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(named, ec);
        if (ec) {
            return capi::fail(ORV_ERR_HOME, "cannot tell where the home " +
                                                platform::path_to_utf8_lossy(named) +
                                                " is: " + platform::error_text(ec));
        }
        // Works on the text alone, without following links: /srv/a/../b becomes /srv/b.
        absolute = absolute.lexically_normal();
        std::string text = platform::path_to_utf8_lossy(absolute);
        *home = new orv_home{std::move(absolute), std::move(text), {}, {}};
        return {};
    });
}

// Ends the handle's background sync too, so no other call may still be using the handle.
void orv_home_close(orv_home* home) {
    delete home;
}

// The text belongs to the handle and ends with it. Bytes that are not UTF-8 are replaced in it, so
// file work uses the path member instead.
const char* orv_home_path(const orv_home* home) {
    return home == nullptr ? "" : home->text.c_str();
}

}  // extern "C"
