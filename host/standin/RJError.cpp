/*
 * Implements CYmError's details. An error carries a negative code and a shared RJErrorPrivate
 * holding the first error number and a list of location entries. A success carries no detail.
 * Before the detail is written, it is copied whenever another holder still shares it, so pushing
 * onto one error leaves the others unchanged. AsString prints the entries one per line.
 */
#include "host/RJError.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

struct RJErrorEntry {
    std::string file;
    std::string function;
    int32_t line;
    bool hasErrNo;
    int32_t errNo;
    std::string message;
};

class RJErrorPrivate {
public:
    int32_t errNo = 0;
    std::vector<RJErrorEntry> entries;
};

namespace {

// Returns an empty string for a zero-length result or a format error. Otherwise it measures on a
// copy of the arguments and formats with the original.
std::string VFormat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Any error number, 0 included, must make an error: the code is always negative.
int32_t CodeOf(int32_t errNo) {
    // 95 gives -95, -5 stays -5, and 0 gives -1.
    if (errNo < 0) return errNo;
    if (errNo > 0) return -errNo;
    return -1;
}

RJErrorEntry Entry(const RJCodeLocation& l, bool hasErrNo, int32_t errNo, std::string message) {
    return RJErrorEntry{l.file ? l.file : "", l.function ? l.function : "", l.line, hasErrNo, errNo,
                        std::move(message)};
}

}  // namespace

CYmError::CYmError() : m_code(0) {}

CYmError CYmError::Success() { return CYmError(); }

// The entry added here has neither an error number nor a message.
CYmError& CYmError::Push(const RJCodeLocation& location) {
    if (!m_detail) return *this;  // a success carries no messages
    if (m_detail.use_count() > 1) m_detail = std::make_shared<RJErrorPrivate>(*m_detail);
    m_detail->entries.push_back(Entry(location, false, 0, std::string()));
    return *this;
}

std::string CYmError::AsString() const {
    // Each entry prints as file:line function, then " [errno N]" if it has one, then its message.
    // An example is "a.cpp:12 Load [errno 95] text".
    if (!IsError() || !m_detail) return "Success";
    std::string out;
    for (const auto& e : m_detail->entries) {
        if (!out.empty()) out += "\n";
        out += e.file + ":" + std::to_string(e.line) + " " + e.function;
        if (e.hasErrNo) out += " [errno " + std::to_string(e.errNo) + "]";
        if (!e.message.empty()) out += " " + e.message;
    }
    return out;
}

// The detail keeps the number as given, while the code is made negative. ErrorErrNo(location, 95)
// has code -95, and GetErrNo answers 95.
CYmError RJErrorUtil::ErrorErrNo(const RJCodeLocation& location, int32_t errNo) {
    CYmError e;
    e.m_code = CodeOf(errNo);
    e.m_detail = std::make_shared<RJErrorPrivate>();
    e.m_detail->errNo = errNo;
    e.m_detail->entries.push_back(Entry(location, true, errNo, std::string()));
    return e;
}

// The formatted text becomes the message of the single entry ErrorErrNo just made.
CYmError RJErrorUtil::ErrorErrNo(const RJCodeLocation& location, int32_t errNo, const char* format, ...) {
    CYmError e = ErrorErrNo(location, errNo);
    va_list args;
    va_start(args, format);
    e.m_detail->entries.back().message = VFormat(format, args);
    va_end(args);
    return e;
}

CYmError& RJErrorUtil::PushErrNo(CYmError& error, const RJCodeLocation& location, int32_t errNo,
                                 const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = VFormat(format, args);
    va_end(args);
    // On an existing error, the first number and code stay as they were, and only an entry is
    // added. An error of 95 pushed with 5 still answers 95 from GetErrNo.
    if (!error.m_detail) {
        // Pushing onto a success makes it an error of that number.
        error.m_detail = std::make_shared<RJErrorPrivate>();
        error.m_detail->errNo = errNo;
        error.m_code = CodeOf(errNo);
    } else if (error.m_detail.use_count() > 1) {
        error.m_detail = std::make_shared<RJErrorPrivate>(*error.m_detail);
    }
    error.m_detail->entries.push_back(Entry(location, true, errNo, std::move(message)));
    return error;
}

// A success answers 0.
int32_t RJErrorUtil::GetErrNo(const CYmError& error) {
    return error.m_detail ? error.m_detail->errNo : 0;
}
