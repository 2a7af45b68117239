#pragma once

// Ceilings for waits on a condition. A wait ends as soon as its condition holds; the ceiling
// only turns a hang into a failure, so it is generous enough for a loaded two-core machine, and
// longer still in an instrumented build.

#include <QTest>

#include <utility>

namespace waits {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int kScale = 4;
#else
inline constexpr int kScale = 1;
#endif
#else
inline constexpr int kScale = 1;
#endif

// The ceiling of an ordinary wait, in milliseconds.
inline constexpr int kCeilingMs = 60000 * kScale;

// A ceiling of at least base milliseconds, scaled like the others.
constexpr int ceiling(int baseMs)
{
    return (baseMs > 60000 ? baseMs : 60000) * kScale;
}

// Processes events until condition() holds; false when the ceiling passed first.
template<typename Condition>
bool until(Condition &&condition, int timeoutMs = kCeilingMs)
{
    return QTest::qWaitFor(std::forward<Condition>(condition), timeoutMs);
}

} // namespace waits
