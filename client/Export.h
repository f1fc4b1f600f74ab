// Marks the classes the host and the rest of the library call: the library is built
// with hidden visibility, so only what carries this mark is visible from outside.
#pragma once

#ifndef NQ_EXPORT
#define NQ_EXPORT __attribute__((visibility("default")))
#endif
