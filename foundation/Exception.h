#pragma once

#include <string>
#include <utility>

// The application-level exception family. Deliberately not derived from
// std::exception: flows catch this family and the GException family apart.
class Exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    virtual ~Exception() = default;

    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

class EConvertError : public Exception {
public:
    using Exception::Exception;
};

class EAccessViolation : public Exception {
public:
    using Exception::Exception;
};

class EInvalidOperation : public Exception {
public:
    using Exception::Exception;
};

class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

class ELMException : public Exception {
public:
    using Exception::Exception;
};

class ESETException : public ELMException {
public:
    using ELMException::ELMException;
};
