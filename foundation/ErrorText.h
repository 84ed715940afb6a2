#pragma once

#include <exception>
#include <string>

class GIdException;

// The text shown for a caught failure: what() of a standard exception, the
// message of an Exception, "unknown error" for anything else. A socket
// layer's failure is said in words with the system's reason, never by the
// name of the call that failed.
std::string ErrorText(const std::exception_ptr& failure);

// A socket layer's failure as shown: "sending failed: Network is
// unreachable" for the exception text "SendBufferTo"; other texts as they are.
std::string NetworkErrorText(const GIdException& failure);
