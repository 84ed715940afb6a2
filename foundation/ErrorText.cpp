/*
 * Turns a caught failure into text for the user. ErrorText rethrows it to find its type and passes
 * a GIdException to NetworkErrorText, which rewords the texts listed in its table and returns
 * others unchanged.
 */
#include "foundation/ErrorText.h"

#include <cstring>
#include <string_view>

#include "foundation/Exception.h"
#include "foundation/GException.h"

namespace {

// The socket layer's texts name its calls; the user reads what failed.
struct NetworkWords {
    std::string_view text;
    const char* words;
};
constexpr NetworkWords kNetworkWords[] = {
    {"SendBufferTo", "sending failed"},
    {"Send Size Failed", "the datagram was not sent whole"},
    {"ReceiveBuffer failed!", "receiving failed"},
    {"select failed", "waiting for the network failed"},
    {"select socket is not in set", "waiting for the network failed"},
    {"Allocating socket failed!", "cannot open a network socket"},
    {"connect failed!", "cannot connect"},
};

}  // namespace

std::string NetworkErrorText(const GIdException& failure) {
    const std::string_view text = failure.what();
    for (const NetworkWords& known : kNetworkWords) {
        // The whole text must match, including case and punctuation. With a positive error code
        // the system's reason follows, as in "receiving failed: Connection refused"; otherwise the
        // words stand alone.
        if (text == known.text) {
            std::string words = known.words;
            if (failure.ErrorCode() > 0) {
                words += std::string(": ") + std::strerror(failure.ErrorCode());
            }
            return words;
        }
    }
    return std::string(text);
}

std::string ErrorText(const std::exception_ptr& failure) {
    // The pointer must hold an exception, since rethrowing a null one is undefined. Handlers are
    // tried in order, so the specific type comes first.
    try {
        std::rethrow_exception(failure);
    } catch (const GIdException& e) {
        return NetworkErrorText(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const Exception& e) {
        return e.message();
    } catch (...) {
        return "unknown error";
    }
}
