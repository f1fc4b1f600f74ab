// Marks what the host may call: the library is built with hidden visibility.
#pragma once

#ifndef NQ_EXPORT
#define NQ_EXPORT __attribute__((visibility("default")))
#endif
