// The host's tagged debug log, as the library compiles against it.
#pragma once

class TqDebug {
public:
    // `fileInstance`: the host's log file; null writes to the host's default log.
    explicit TqDebug(void* fileInstance);
    ~TqDebug();
    TqDebug(const TqDebug&) = delete;
    TqDebug& operator=(const TqDebug&) = delete;

    // One printf-style line under `tag`; negative levels are errors.
    void DebugLvl(const char* tag, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));

private:
    void* m_file;
};
