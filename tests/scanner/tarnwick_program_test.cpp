// The built tarnwick program end to end: its whole standard output and exit code.
#include <gtest/gtest.h>

#include <string>

#include "support/test_env.h"

namespace {

// Builds one shell line: KAVEL_DRIVES is set in front of the program, so it holds for that run
// only. `args` is pasted in as given, so each caller quotes its own arguments.
kavel_test::CommandResult run_tarnwick(const std::string& args, const std::string& drives = {}) {
  return kavel_test::run_command("KAVEL_DRIVES=" + kavel_test::shell_quote(drives) + " " +
                                 kavel_test::shell_quote(kavel_test::program_path("tarnwick").string()) + " " + args);
}

TEST(TarnwickProgram, UnmappedDriveLetterGolden) {
  const auto r = run_tarnwick(kavel_test::shell_quote("Q:\\docs"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output,
            "Probing NTFS deleted under: Q:\\docs\n"
            "Hint: only lists Shift+Delete in this folder and subfolders (parent dir FRN within directory tree "
            "scope)\n"
            "  [0/1] Locating directory...\n"
            "USN: Cannot locate directory: The system cannot find the path specified. (os error 3)\n"
            "Total 0 paths (deduplicated by FRN|path)\n"
            "Hint: if just Shift+Deleted, run as Administrator\n");
}

// A drive table that cannot be read is named on the USN line, in its own words; still exit 0.
TEST(TarnwickProgram, UnreadableDriveTableGolden) {
  // The second entry has no '=', so the whole table is refused. The USN line names that entry
  // rather than the missing image of the first, and the program still exits 0.
  const auto r = run_tarnwick(kavel_test::shell_quote("Q:\\docs"), "Q=/nonexistent/q.img;bogus");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output,
            "Probing NTFS deleted under: Q:\\docs\n"
            "Hint: only lists Shift+Delete in this folder and subfolders (parent dir FRN within directory tree "
            "scope)\n"
            "  [0/1] Locating directory...\n"
            "USN: Cannot locate directory: KAVEL_DRIVES: entry \"bogus\" is not NAME=PATH\n"
            "Total 0 paths (deduplicated by FRN|path)\n"
            "Hint: if just Shift+Deleted, run as Administrator\n");
}

// A UNC path yields no drive letter, so the "[0/1] Locating directory" step never prints and the
// USN failure follows the hint directly.
TEST(TarnwickProgram, UncPathGolden) {
  const auto r = run_tarnwick(kavel_test::shell_quote("\\\\server\\share\\x"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output,
            "Probing NTFS deleted under: \\\\server\\share\\x\n"
            "Hint: only lists Shift+Delete in this folder and subfolders (parent dir FRN within directory tree "
            "scope)\n"
            "USN: Cannot identify drive letter\n"
            "Total 0 paths (deduplicated by FRN|path)\n"
            "Hint: if just Shift+Deleted, run as Administrator\n");
}

TEST(TarnwickProgram, VolumeRootAndDebugRoadsEndWithExitCodeZero) {
  const auto root = run_tarnwick("-v Q:");
  EXPECT_EQ(root.status, 0);
  // rfind(prefix, 0) == 0 acts as a starts-with test: only the opening lines are fixed, and
  // whatever follows may vary.
  EXPECT_EQ(root.output.rfind("Probing NTFS deleted under: Q:\n"
                              "Note: volume root won't list Shift+Delete inside subfolders; use a specific path, "
                              "e.g. E:\\Documents\n",
                              0),
            0u);
  const auto debug = run_tarnwick("--debug " + kavel_test::shell_quote("Q:\\docs"));
  EXPECT_EQ(debug.status, 0);
  // The debug road first warns that the folder is not valid and shows an example call, then
  // reports the USN query failure after its header.
  EXPECT_EQ(debug.output.rfind("Warning: \"Q:\\docs\" is not a valid directory\n"
                               "  tarnwick --debug \"E:\\Documents\"\n"
                               "=== Debug: Q:\\docs ===\n\n"
                               "USN query failed: ",
                               0),
            0u);
  // The merged-items section is searched anywhere in the output, since the text before it depends
  // on the failure.
  EXPECT_NE(debug.output.find("\n=== Recoverable items in this folder (USN + MFT merged) ===\n\n"), std::string::npos);
  // No arguments: the default folder.
  const auto none = run_tarnwick("");
  EXPECT_EQ(none.status, 0);
  // With no arguments the program probes its default folder, E:\2, and still exits 0.
  EXPECT_EQ(none.output.rfind("Probing NTFS deleted under: E:\\2\n", 0), 0u);
}

}  // namespace
