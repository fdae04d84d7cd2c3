// Whether a program the service is about to start lies where only root and the service's own
// user can change it.
//
// The service starts outside tools from wherever the tool search found them, lowered
// (platform/process.h) but handed what the service opened for them. With the drive pins on
// (drive_pins.h: the service program), the same rule as for a drive's path applies to a
// program's: every folder and link on the way must pass the walk of the drive paths, the path
// must end on a regular file, and that file must belong to root or the service's user and be
// writable by no one else. Once it passes, only those two users can change
// what the path leads to, so the caller starts the program by that path as it is.
//
// A program that is a script ("#!") starts the interpreter its first line names, so the
// interpreter passes the same rule, and so on for an interpreter that is a script again, as far
// as the kernel follows them. An interpreter named by a relative path, or env (whose search path
// nothing here checks), is refused.
//
// Without pins every path passes: a process that never pins runs the tools of whoever started it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kavel_lib::platform {

// Nothing when `program` passes (or the pins are off); otherwise why it does not, naming the
// place at fault: "its path passes through /srv/u, which user 52001 may change", "its file
// belongs to user 52001", "its file may be changed by group 100", "its interpreter /srv/u/sh is
// refused: its path passes through /srv/u, which user 52001 may change", ...
std::expected<void, std::string> check_program_path(const std::filesystem::path& program);

}  // namespace kavel_lib::platform
