// The host's platform object, as the library compiles against it.
#pragma once

class NQPI_PlatformBase {
public:
    NQPI_PlatformBase();
    ~NQPI_PlatformBase();
    // The host's base home directory, without a trailing "/".
    const char* getBaseHomeDirectory();
};
