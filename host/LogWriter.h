// The host's log writer, as the library compiles against it.
#pragma once

#include <memory>

class CLogWriterInterface {
public:
    virtual ~CLogWriterInterface() = default;
    // A printf-style line: level, calling function's signature, source line, two
    // host-specific numbers (the library passes 0, 0), then the format.
    virtual void LogMessage(int level, const char* function, int line, int arg1, int arg2,
                            const char* format, ...) __attribute__((format(printf, 7, 8))) = 0;
};

extern std::shared_ptr<CLogWriterInterface> g_ptrLogWriter;
