// The time zone local times are worked out in, changed for a test while
// other threads (a program's, the stand-ins') may read the environment.
#pragma once

#include <string>

namespace winsim::testing {

// Sets TZ to `zone` and puts it back when it goes. The TZ entry is made when
// the test program starts, before any thread, and only ever replaced: adding
// or removing an entry moves the environment's array under a reader.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::string kept_;
};

}  // namespace winsim::testing
