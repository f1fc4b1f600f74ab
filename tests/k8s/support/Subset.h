// The field-for-field comparison of a live object with what it was made or restored from:
// what the server adds is allowed, anything it changed or dropped is not.
#pragma once

#include <gtest/gtest.h>

#include <cpprest/json.h>

namespace nqtest {

// Every field of `expected` is in `actual` with the same value (lists element by element,
// same length); fields only `actual` has (server defaults) are ignored.
::testing::AssertionResult Subset(const web::json::value& expected, const web::json::value& actual);

}  // namespace nqtest
