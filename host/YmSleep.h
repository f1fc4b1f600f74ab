// The host's sleep call: pauses the calling thread for at least `milliseconds`.
#pragma once

#include <cstdint>

void YMSLEEP_InTeRnAl(uint32_t milliseconds, const char* file, int line);

#define YMSLEEP(ms) YMSLEEP_InTeRnAl((ms), __FILE__, __LINE__)
