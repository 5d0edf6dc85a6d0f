#include "platform/testing/time_zone.h"

#include <stdlib.h>
#include <time.h>

namespace winsim::testing {
namespace {

// ":/etc/localtime" is what the C library reads when TZ is not set.
[[maybe_unused]] const bool kEntryMade = [] {
    if (!getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
    tzset();
    return true;
}();

}  // namespace

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    const char* now = getenv("TZ");
    kept_ = now ? now : ":/etc/localtime";
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    setenv("TZ", kept_.c_str(), 1);
    tzset();
}

}  // namespace winsim::testing
