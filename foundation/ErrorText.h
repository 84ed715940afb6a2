#pragma once

#include <exception>
#include <string>

// The text shown for a caught failure: what() of a standard exception, the
// message of an Exception, "unknown error" for anything else.
std::string ErrorText(const std::exception_ptr& failure);
