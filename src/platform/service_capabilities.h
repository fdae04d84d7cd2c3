// The capabilities a service running as root keeps, however it was started.
//
// Under its unit the service starts with four of root's capabilities: reading any device or
// image (CAP_DAC_READ_SEARCH), taking on a client's identity for what it writes (CAP_SETUID,
// CAP_SETGID) and probing a client's process (CAP_KILL). Started in console mode as root (the
// elevated copy, or root's own console) it would otherwise hold every capability root has;
// keep_service_capabilities_only brings it down to the same four, so that the service does the
// same things with the same powers either way.
//
// The kernel keeps capabilities per thread: the call belongs at the start of the program,
// before any thread is started, so that every thread started later inherits the reduced sets.
#pragma once

#include <expected>

#include "platform/errors.h"

namespace kavel_lib::platform {

// With effective user id 0: every capability but the four above leaves the bounding set first
// (so that no later start of a program can gain it back), then the permitted, effective and
// inheritable sets (the ambient set with them). A capability already gone from the bounding set
// is left as it is, so under the unit, where only the four remain, nothing needs dropping and
// nothing fails. Without effective user id 0 nothing is done.
std::expected<void, OsError> keep_service_capabilities_only();

}  // namespace kavel_lib::platform
