// Process start-up: names the local time zone in TZ, once.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace vl::app {

// When TZ is unset and /etc/localtime is a link into the system's zone
// folder, sets TZ to ":" and the zone's name there (":Europe/Berlin"), the
// zone the system already uses. Otherwise changes nothing.
//
// Why: with TZ unset, glibc's mktime() checks /etc/localtime again (a stat
// call) on every call, in case the zone changed. libzip converts the DOS
// time stamp of every central directory record with mktime() while it opens
// an archive (we never use those times), so listing 100,000 entries cost
// 100,000 system calls, about a third of the listing's time. With TZ set,
// glibc loads the zone file once and keeps it.
//
// A zone name rather than ":/etc/localtime" because the variable is
// inherited by the window's web processes, whose ICU reads TZ as a zone
// name and would take a path for an unknown zone (UTC).
//
// Call first thing in main: setenv is not safe while other threads run.
inline void pin_local_time_zone() {
    if (std::getenv("TZ") != nullptr) return;
    char* real = ::realpath("/etc/localtime", nullptr);
    if (real == nullptr) return;
    const std::string_view path(real);
    constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
    if (path.size() > kZoneDir.size() && path.starts_with(kZoneDir)) {
        std::string tz = ":";
        tz.append(path.substr(kZoneDir.size()));
        ::setenv("TZ", tz.c_str(), 0);
    }
    std::free(real);
}

}  // namespace vl::app
