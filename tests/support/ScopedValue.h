// A variable (a setting, mostly) holding another value for the life of the object.
#pragma once

#include <utility>

namespace nqtest {

template <typename T>
class ScopedValue {
public:
    ScopedValue(T& target, T value) : m_target(target), m_old(target) { target = std::move(value); }
    ~ScopedValue() { m_target = m_old; }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    T& m_target;
    T m_old;
};

}  // namespace nqtest
