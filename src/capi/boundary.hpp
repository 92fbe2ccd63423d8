#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <orv/orv.h>
#include <orv/base/fatal.hpp>
#include <orv/base/io_error.hpp>
#include <orv/owlery/home.hpp>
#include <orv/sync/background.hpp>
#include <orv/tracked/errors.hpp>

// The C interface's opaque types.
struct orv_error {
    orv_code code;
    std::string message;
};

struct orv_home {
    std::filesystem::path path;  // absolute
    std::string text;            // the path as UTF-8, for orv_home_path
    // The sync in the background of orv_commit_nowait, made by its first call; ended with the
    // handle.
    std::mutex background_mutex;
    std::unique_ptr<orv::sync::BackgroundSync> background;
};

// Where the C interface meets the library: failures turned into a code and the library's words,
// every exception caught, and each call run with its handle's home.
namespace orv::capi {

struct Failure {
    orv_code code = ORV_ERR_INTERNAL;
    std::string message;
};

template <typename T = void>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(orv_code code, std::string message) {
    return std::unexpected(Failure{code, std::move(message)});
}

// The library's failure, with its message (never with a password a remote's URL held).
std::unexpected<Failure> fail(const tracked::TrackedError& error);
std::unexpected<Failure> fail(const base::IoError& error);

// A NULL where the call needs text or somewhere to put its result.
std::unexpected<Failure> missing(std::string_view what);

// Stores a failure for the caller (when it asked for it) and gives its code.
orv_code report(const Failure& failure, orv_error** error) noexcept;

// Everything that can go wrong in `body` (returning an Outcome<>), as a code: its own failures,
// and any exception, FatalError (a home that cannot be made) included, so none crosses into C.
template <typename Body>
orv_code guarded(orv_error** error, Body&& body) noexcept {
    try {
        Outcome<> done = body();
        return done ? ORV_OK : report(done.error(), error);
    } catch (const base::FatalError& fatal) {
        return report(Failure{ORV_ERR_HOME, fatal.what()}, error);
    } catch (const std::bad_alloc&) {
        return report(Failure{ORV_ERR_NO_MEMORY, {}}, error);
    } catch (const std::exception& unexpected) {
        return report(Failure{ORV_ERR_INTERNAL, unexpected.what()}, error);
    } catch (...) {
        return report(Failure{ORV_ERR_INTERNAL, "an exception of no known type"}, error);
    }
}

// `body` with the handle's home as the home of every library call this thread makes meanwhile.
template <typename Body>
orv_code with_home(const orv_home* home, orv_error** error, Body&& body) noexcept {
    return guarded(error, [&]() -> Outcome<> {
        if (home == nullptr) {
            return missing("home");
        }
        const owlery::ThreadHome scope(home->path);
        return body();
    });
}

}  // namespace orv::capi
