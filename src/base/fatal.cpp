/*
 * Joins message and reason into one string and throws it as FatalError.
 */
#include <orv/base/fatal.hpp>

namespace orv::base {

void raise_fatal(std::string_view message, std::string_view reason) {
    std::string text(message);
    text += ": ";
    text += reason;
    throw FatalError(text);
}

}  // namespace orv::base
