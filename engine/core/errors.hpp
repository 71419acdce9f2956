#pragma once
// The engine's failure kinds. Every engine failure is one of these (or derives from one);
// causes chain with std::throw_with_nested and are read back with DescribeException.
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace brevantix {

// Root of every engine failure.
class EngineException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// I/O failure; Errno() is 0 when the failure did not come from a system call.
class IOException : public EngineException {
public:
    explicit IOException(const std::string& message, int err = 0) : EngineException(message), m_errno(err) {}
    int Errno() const noexcept { return m_errno; }

private:
    int m_errno;
};

class EndOfStreamException : public IOException {
public:
    using IOException::IOException;
};

class FileNotFoundException : public IOException {
public:
    explicit FileNotFoundException(const std::string& message, int err = ENOENT) : IOException(message, err) {}
};

class DirectoryNotFoundException : public IOException {
public:
    explicit DirectoryNotFoundException(const std::string& message, int err = ENOENT) : IOException(message, err) {}
};

// A QUIC transport or application error surfaced as I/O; Code() is the QUIC error code.
class QuicException : public IOException {
public:
    QuicException(const std::string& message, uint64_t code, bool application)
        : IOException(message), m_code(code), m_application(application) {}
    uint64_t Code() const noexcept { return m_code; }
    bool IsApplicationError() const noexcept { return m_application; }

private:
    uint64_t m_code;
    bool m_application;
};

// Access refused by the file system or by a rule. Not an I/O kind.
class UnauthorizedAccessException : public EngineException {
public:
    explicit UnauthorizedAccessException(const std::string& message, int err = EACCES)
        : EngineException(message), m_errno(err) {}
    int Errno() const noexcept { return m_errno; }

private:
    int m_errno;
};

class InvalidDataException : public EngineException {
public:
    using EngineException::EngineException;
};

class FormatException : public InvalidDataException {
public:
    using InvalidDataException::InvalidDataException;
};

class InvalidOperationException : public EngineException {
public:
    using EngineException::EngineException;
};

class ObjectDisposedException : public InvalidOperationException {
public:
    using InvalidOperationException::InvalidOperationException;
};

// ParamName() names the argument that was refused; empty when the thrower named none.
class ArgumentException : public EngineException {
public:
    explicit ArgumentException(const std::string& message, std::string paramName = {})
        : EngineException(message), m_paramName(std::move(paramName)) {}
    const std::string& ParamName() const noexcept { return m_paramName; }

private:
    std::string m_paramName;
};

class ArgumentOutOfRangeException : public ArgumentException {
public:
    using ArgumentException::ArgumentException;
};

// An arithmetic result that does not fit its type (a counter raised past its maximum).
class OverflowException : public EngineException {
public:
    using EngineException::EngineException;
};

class SecurityException : public EngineException {
public:
    using EngineException::EngineException;
};

class TimeoutException : public EngineException {
public:
    using EngineException::EngineException;
};

// The one cancellation kind: every cancelled operation surfaces as this.
class OperationCanceledException : public EngineException {
public:
    explicit OperationCanceledException(const std::string& message = "The operation was canceled.")
        : EngineException(message) {}
};

class HttpRequestException : public EngineException {
public:
    explicit HttpRequestException(const std::string& message, int status = 0) : EngineException(message), m_status(status) {}
    int StatusCode() const noexcept { return m_status; }

private:
    int m_status;
};

class AuthenticationException : public EngineException {
public:
    using EngineException::EngineException;
};

class SocketException : public EngineException {
public:
    explicit SocketException(const std::string& message, int err = 0) : EngineException(message), m_errno(err) {}
    int Errno() const noexcept { return m_errno; }

private:
    int m_errno;
};

// Throws the I/O kind that fits errno: access errors become UnauthorizedAccessException,
// ENOENT becomes FileNotFoundException, everything else IOException. The message gets strerror appended.
[[noreturn]] void ThrowErrno(const std::string& what, int err);

// "message" of the exception, then ": " and each nested cause's message in order.
std::string DescribeException(const std::exception& e);
std::string DescribeException(std::exception_ptr e);

}  // namespace brevantix
