// The host's error value, code location and error factory, as the library compiles
// against them. The host process provides the implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A source position pushed onto an error as it travels up.
struct RJCodeLocation {
    const char* file;      // source file base name
    const char* function;  // full function signature
    int32_t line;

    RJCodeLocation(const char* f, const char* fn, int32_t l) : file(f), function(fn), line(l) {}
};

// Strips the folders from __FILE__ at compile time where the compiler allows it.
constexpr const char* RJBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

#define RJ_LOCATION RJCodeLocation(RJBaseName(__FILE__), __PRETTY_FUNCTION__, __LINE__)

class RJErrorPrivate;  // messages and locations, opaque to the library

class CYmError {
public:
    CYmError();  // success
    static CYmError Success();

    bool IsError() const { return m_code < 0; }
    int32_t Code() const { return m_code; }

    // Appends a location; never turns an error into a success.
    CYmError& Push(const RJCodeLocation& location);
    std::string AsString() const;

private:
    friend class RJErrorUtil;
    int32_t m_code;
    std::shared_ptr<RJErrorPrivate> m_detail;
};

class RJErrorUtil {
public:
    static CYmError ErrorErrNo(const RJCodeLocation& location, int32_t errNo);
    static CYmError ErrorErrNo(const RJCodeLocation& location, int32_t errNo, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static CYmError& PushErrNo(CYmError& error, const RJCodeLocation& location, int32_t errNo,
                               const char* format, ...) __attribute__((format(printf, 4, 5)));
    static int32_t GetErrNo(const CYmError& error);
};
