// The request dispatcher through clients on the socket: open_device, the three exports, their
// field checks, and the exports made as the client (an unprivileged client writes only where it
// may itself, never through a link).
#include <sys/stat.h>

#include <array>
#include <csignal>

#include "platform/local_pipe.h"
#include "server_fixture.h"
#include "support/mapped_volume.h"
#include "support/loop_mount.h"
#include "support/manifest_scope.h"
#include "support/ntfs_builder.h"

namespace kavel_lib::ipc::server_testing {
namespace {

namespace fs = std::filesystem;

// One file's row from a real volume's manifest. The inode and first cluster are kept as decimal
// text so tests can splice them straight into request JSON; a row without them gives "-", and a
// missing size gives 0.
struct ManifestEntry {
  std::uint64_t size = 0;
  std::string sha256;
  std::string inode;
  std::string first_cluster;
};

// The manifest row of a path, from a real volume's manifest.
std::optional<ManifestEntry> manifest_entry(const std::string& volume, const std::string& path) {
  // The manifest file is named after the volume: "fat32" reads manifest-fat32.tsv in the real
  // volumes folder. If it cannot be read, nothing is returned, and the callers' ASSERTs stop the
  // test.
  const auto rows = kavel_test::read_manifest(kavel_test::real_volumes_dir() / ("manifest-" + volume + ".tsv"));
  if (!rows) return std::nullopt;
  // Turns an optional number into its decimal text, or "-" when the row has none.
  const auto text = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  for (const auto& row : *rows) {
    // The path is compared as an exact string, and the first matching row wins.
    if (row.path == path) return ManifestEntry{row.size.value_or(0), row.sha256, text(row.inode), text(row.first_cluster)};
  }
  // Either no row has the path or the manifest was unreadable.
  return std::nullopt;
}

// Builds an export_fat32 request by hand. The letter and destination go through json_text, and the
// cluster and size are written as decimal numbers, so a test can send any letter or destination
// text unchanged, odd ones included.
std::string fat32_request(std::string_view letter, std::uint32_t cluster, std::uint64_t size, std::string_view dest) {
  return R"({"op":"export_fat32","letter":)" + json_text(letter) + R"(,"cluster":)" + std::to_string(cluster) +
         R"(,"size":)" + std::to_string(size) + R"(,"dest":)" + json_text(dest) + "}";
}

// The pid is 64 bits wide so that every pid the tests send, up to the largest 32-bit value, fits
// unchanged.
std::string open_request(std::string_view path, std::uint64_t pid) {
  return R"({"op":"open_device","path":)" + json_text(path) + R"(,"client_pid":)" + std::to_string(pid) + "}";
}

// Uses lstat, so a link reports its own owner and not its target's. A failed stat gives
// 0xFFFFFFFF, which equals neither uid the tests expect (0 or kUnprivilegedUid).
std::uint32_t owner_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : 0xFFFFFFFFu;
}

// The fixture adds a fresh temporary folder to the server test. Each test's images, mounts and
// destinations go into it.
class Dispatcher : public ServerTest {
 protected:
  // A folder any user may write in, for the unprivileged client's files.
  fs::path open_folder(const std::string& name) {
    // The folder is made first, and only then are permissions set on it and its parent.
    const auto folder = out_.path() / name;
    fs::create_directories(folder);
    // The parent becomes owner-all plus search for group and others. Other users can then pass
    // through it to the open folder, but they cannot list it or write in it.
    fs::permissions(out_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    // Mode 0777 on the folder itself, so the unprivileged client may create files and folders
    // inside it.
    fs::permissions(folder, fs::perms::all);
    return folder;
  }

  // Removed with its contents when the test ends. Each test gets its own.
  kavel_test::TempDir out_;
};

// ---- open_device ------------------------------------------------------------------------

TEST_F(Dispatcher, DevicePathsOutsideTheThreeFormsAreRefused) {
  // Each path is close to an accepted form but misses it. The cases cover a missing colon, a wrong
  // prefix, a pipe name, forward slashes, text after the colon, a PhysicalDrive with no number or
  // with trailing letters, a Volume name with a slash, a wrong word before the braces, and a
  // two-letter drive. Every one must be refused with its own text quoted.
  for (const std::string path : {"C:\\", "\\\\.\\C", "\\\\?\\C:", "\\\\.\\pipe\\x", "//./C:", "\\\\.\\C:\\Users\\x\\a",
                                 "\\\\.\\C:x", "\\\\.\\PhysicalDrive", "\\\\.\\PhysicalDrive0x", "\\\\.\\Volume{a/b}",
                                 "\\\\.\\XVOLUME{1}", "\\\\.\\ab:"}) {
    // The pid is this test process, which exists, so only the path check can fail. The streamed
    // path shows which case broke.
    EXPECT_EQ(call_raw(open_request(path, ::getpid())), err_reply("OPEN", "device path not allowed: " + path)) << path;
  }
}

TEST_F(Dispatcher, DevicePathsOfTheThreeFormsPassTheCheckInAnyCase) {
  // Clearing the drive map leaves no device to open.
  kavel_test::ScopedEnv drives("KAVEL_DRIVES", std::nullopt);
  // Nothing is mapped, so the open itself fails: the check was passed.
  for (const std::string path : {"\\\\.\\C:", "\\\\.\\c:", "\\\\.\\PhysicalDrive0", "\\\\.\\physicaldrive12",
                                 "\\\\.\\Volume{0a1b-2c}", "\\\\.\\VOLUME{ABC}"}) {
    // All six paths get the same open failure. That shows each one got past the form check,
    // whatever the case of its letters or words.
    EXPECT_EQ(call_raw(open_request(path, ::getpid())),
              err_reply("OPEN", "open device failed: The system cannot find the file specified. (0x80070002)"))
        << path;
  }
}

TEST_F(Dispatcher, OpenedDeviceTravelsToTheClientWithTheReply) {
  // An 8192-byte image stands in for a physical drive.
  const auto image = out_ / "disk.img";
  std::string bytes(8192, '\0');
  // A byte pattern that changes from byte to byte. A read at the wrong offset returns different
  // bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  kavel_test::write_file(image, bytes);
  // The mapping names the drive in mixed case, while the request below spells it in capitals. Both
  // must resolve to the same image.
  kavel_test::ScopedEnv drives("KAVEL_DRIVES", "PhysicalDrive3=" + image.string());

  // Waiting for idle lets earlier connections close their descriptors, so the count below starts
  // from a known zero.
  wait_for_idle_server();
  ASSERT_EQ(descriptors_open_on(image), 0u);
  // Receives the descriptor passed over the socket alongside the reply.
  platform::OwnedDescriptor passed;
  // The reply names the service's own number of the descriptor; what arrives here has a number
  // of its own.
  const std::string reply = call_raw(open_request("\\\\.\\PHYSICALDRIVE3", ::getpid()), &passed);
  ASSERT_TRUE(passed.valid()) << reply;
  const std::string prefix = R"({"status":"ok","data":{"handle":)";
  ASSERT_TRUE(reply.starts_with(prefix) && reply.ends_with("}}")) << reply;
  // Cuts out what lies between the prefix and the closing "}}". For example,
  // {"status":"ok","data":{"handle":7}} gives "7".
  const std::string number = reply.substr(prefix.size(), reply.size() - prefix.size() - 2);
  EXPECT_FALSE(number.empty());
  // The handle must be digits only: a plain non-negative JSON number.
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
  std::array<char, 16> head{};
  // pread reads at offset 4096 without moving the file offset. The 16 bytes must equal the image's
  // bytes at 4096 to 4111, which proves the descriptor is open on the mapped image.
  ASSERT_EQ(::pread(passed.get(), head.data(), head.size(), 4096), 16);
  EXPECT_EQ(std::string(head.data(), head.size()), bytes.substr(4096, 16));
  // This copy is closed before the second call, so that only that call's descriptor can remain
  // open afterwards.
  passed.reset();
  // Through the client library the data names the descriptor it received.
  auto called = ipc_call_default(IpcRequest::OpenDevice{"\\\\.\\PhysicalDrive3", static_cast<std::uint32_t>(::getpid())});
  ASSERT_TRUE(called.has_value()) << called.error().display();
  ASSERT_TRUE(called->handle.valid());
  EXPECT_EQ(called->data, nlohmann::json({{"handle", called->handle.get()}}));
  // Closed here so that the final count can reach zero.
  called->handle.reset();
  // The service kept nothing open: once every connection thread has ended, no descriptor of
  // this process (client and service alike) is left on the image.
  wait_for_idle_server();
  EXPECT_EQ(descriptors_open_on(image), 0u);
}

TEST_F(Dispatcher, ClientProcessThatIsNotThereFailsAndClosesTheDevice) {
  const auto image = out_ / "disk.img";
  kavel_test::write_file(image, std::string(4096, 'x'));
  // The drive letter form is mapped as well, so the open can succeed and only the client check can
  // fail.
  kavel_test::ScopedEnv drives("KAVEL_DRIVES", "E=" + image.string());
  wait_for_idle_server();
  ASSERT_EQ(descriptors_open_on(image), 0u);
  // Zero, a large pid and the largest 32-bit value. None of them names a process the service can
  // open.
  for (const std::uint64_t pid : {0ull, 2147483632ull, 4294967295ull}) {
    platform::OwnedDescriptor passed;
    // The error names the pid exactly as sent, and no descriptor comes back with it.
    EXPECT_EQ(call_raw(open_request("\\\\.\\E:", pid), &passed),
              err_reply("OPEN", "OpenProcess(" + std::to_string(pid) +
                                    ") failed: The parameter is incorrect. (0x80070057)"));
    EXPECT_FALSE(passed.valid());
  }
  // The device opened before the failed client check must have been closed by the service.
  wait_for_idle_server();
  EXPECT_EQ(descriptors_open_on(image), 0u);
}

// ---- export checks ------------------------------------------------------------------------

TEST_F(Dispatcher, DriveLetterChecks) {
  const std::string dest = (out_ / "x.bin").string();
  // Empty and whitespace-only letters both count as missing.
  EXPECT_EQ(call_raw(fat32_request("", 2, 1, dest)), err_reply("EXPORT", "missing drive letter"));
  EXPECT_EQ(call_raw(fat32_request(" \t ", 2, 1, dest)), err_reply("EXPORT", "missing drive letter"));
  EXPECT_EQ(call_raw(fat32_request("1", 2, 1, dest)), err_reply("EXPORT", "invalid drive letter: 1"));
  // The message quotes the letter as it was sent, spaces included. Leading spaces alone are
  // accepted (see "  h" below), but what remains here is ":E".
  EXPECT_EQ(call_raw(fat32_request(" :E", 2, 1, dest)), err_reply("EXPORT", "invalid drive letter:  :E"));
  // No check failure creates the destination.
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Dispatcher, DestinationChecks) {
  // Relative paths with either slash, Windows drive paths, the long-path form and the empty string
  // are all not absolute.
  for (const std::string dest : {"out\\a.doc", "out/a.doc", "C:\\out\\a.doc", "\\\\?\\C:\\out\\a.doc", ""}) {
    EXPECT_EQ(call_raw(fat32_request("E", 2, 1, dest)),
              err_reply("EXPORT", "export destination must be an absolute path"))
        << dest;
  }
  // Device-like names anywhere in the path, and /dev, /proc and /sys themselves. These are also
  // reached through a doubled slash, "/./" or "..", so the check must hold after the path is
  // resolved.
  for (const std::string dest : {"/tmp/x\\\\.\\y", "/tmp/physicaldrive0", "/tmp/Volume{1}", "/dev/null", "/dev",
                                 "/proc/self/environ", "/sys/kernel/x", "//dev/x", "/./proc/x", "/tmp/../dev/x"}) {
    EXPECT_EQ(call_raw(fat32_request("E", 2, 1, dest)),
              err_reply("EXPORT", "export destination cannot be a device path"))
        << dest;
  }
}

// A NUL character would cut the path short in every system call: the path acted on would be
// another one than the path checked. Such a destination is refused before anything is made.
TEST_F(Dispatcher, DestinationWithANulCharacterIsRefused) {
  // No drive is mapped, so if the check were passed, the refusal would come from the open instead.
  kavel_test::ScopedEnv drives("KAVEL_DRIVES", std::nullopt);
  const std::string cut = (out_ / "cut").string();
  // std::string("\0", 1) holds an actual NUL; a plain "\0" literal would add nothing. One NUL sits
  // before a further component and one at the end.
  for (const std::string& dest : {cut + std::string("\0", 1) + "/a.bin", cut + std::string("\0", 1)}) {
    EXPECT_EQ(call_raw(fat32_request("E", 2, 1, dest)),
              err_reply("EXPORT", "export destination must be an absolute path"));
    // If the NUL cut the path short, "cut" could have been created. It must not exist.
    EXPECT_FALSE(fs::exists(cut));
  }
}

// ---- exports from the real volumes --------------------------------------------------------

TEST_F(Dispatcher, Fat32ExportIntoAMissingFolderCreatesIt) {
  // The real volume images are optional, so these tests skip when the images are absent.
  if (auto why = kavel_test::real_volumes_missing()) GTEST_SKIP() << *why;
  const auto file = manifest_entry("fat32", "docs/2/deleted-exact-8192.bin");
  ASSERT_TRUE(file.has_value());
  // H stays mapped to the image for the life of the object.
  kavel_test::MappedVolume volume(kavel_test::real_volumes_dir() / "fat32.img", 'H');
  const auto dest = out_ / "new" / "deeper" / "file.bin";
  // "  h" shows that leading spaces and a lowercase letter are accepted. The manifest's first
  // cluster is given as text and converted to a number here.
  EXPECT_EQ(call_raw(fat32_request("  h", static_cast<std::uint32_t>(std::stoul(file->first_cluster)), file->size,
                                   dest.string())),
            kOkReply);
  // The exported bytes must hash to the manifest's SHA-256.
  EXPECT_EQ(kavel_test::sha256_of_file(dest), file->sha256);
}

// Working files of the exports left in a folder.
int export_leftovers(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".export-")) ++count;
  }
  return count;
}

// A failed or empty export leaves an existing destination as it was and makes no new one; its
// working file goes too.
TEST_F(Dispatcher, FailedExportLeavesTheDestinationAsItWas) {
  if (auto why = kavel_test::real_volumes_missing()) GTEST_SKIP() << *why;
  {
    // This block ends the H mapping before the NTFS part begins.
    kavel_test::MappedVolume volume(kavel_test::real_volumes_dir() / "fat32.img", 'H');
    const auto kept = out_ / "kept.bin";
    const std::string old_content(4000, 'k');
    kavel_test::write_file(kept, old_content);
    // Start clusters outside the volume: the exporter succeeds with nothing written.
    for (const std::uint32_t cluster : {0u, 0x0FFFFFF0u}) {
      // To an existing file: an error, and the old 4000 bytes stay.
      EXPECT_EQ(call_raw(fat32_request("H", cluster, 4096, kept.string())), err_reply("EXPORT", "exported file is empty"));
      EXPECT_TRUE(kavel_test::read_file(kept) == old_content);
      // To a new name: the same error, and no file is left.
      EXPECT_EQ(call_raw(fat32_request("H", cluster, 4096, (out_ / "empty.bin").string())),
                err_reply("EXPORT", "exported file is empty"));
      EXPECT_FALSE(fs::exists(out_ / "empty.bin"));
    }
    // The empty exports must not leave working files either.
    EXPECT_EQ(export_leftovers(out_.path()), 0);
  }

  // A 3 MiB file onto a 2 MiB file system that holds the old 1 MiB: no room for the working file.
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  kavel_test::ntfs::VolumeBuilder builder;
  std::string content(3u << 20, '\0');
  // A varied byte pattern, not all zeros, so a wrong or missing run changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  // add_file's result is used below as the file record number (frn) in the requests.
  const auto record = builder.add_file(builder.root(), "big.bin", content);
  const auto image = out_ / "ntfs.img";
  ASSERT_TRUE(builder.write(image));
  kavel_test::MappedVolume volume(image, 'K');
  const auto small = out_ / "small";
  fs::create_directory(small);
  // 2 MiB of room. The old 1 MiB file leaves about 1 MiB, too little for a 3 MiB working file.
  kavel_test::Mounted mount("kavel-test", small, "tmpfs", 0, "size=2m,mode=0777");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const auto request = [](std::uint64_t frn, const fs::path& dest) {
    return R"({"op":"export_ntfs_frn","letter":"K","frn":)" + std::to_string(frn) + R"(,"dest":)" +
           json_text(dest.string()) + "}";
  };
  const auto dest = small / "kept.bin";
  const std::string old_content(1u << 20, 'A');
  kavel_test::write_file(dest, old_content);
  // The exact text of the out-of-space error the exporter reports.
  const std::string no_room = err_reply("EXPORT", "There is not enough space on the disk. (os error 112)");
  EXPECT_EQ(call_raw(request(record, dest)), no_room);
  EXPECT_TRUE(kavel_test::read_file(dest) == old_content);
  // With no room, a new name must not be created either.
  EXPECT_EQ(call_raw(request(record, small / "new.bin")), no_room);
  EXPECT_FALSE(fs::exists(small / "new.bin"));
  // The working file that ran out of space must be gone.
  EXPECT_EQ(export_leftovers(small), 0);
  // Where there is room, the same export is exact, onto an existing file and to a new name.
  kavel_test::write_file(out_ / "old.bin", old_content);
  // Outside the small mount the same record exports whole, both over an existing file and to a new
  // name.
  for (const auto& target : {out_ / "old.bin", out_ / "new.bin"}) {
    EXPECT_EQ(call_raw(request(record, target)), kOkReply);
    EXPECT_TRUE(kavel_test::read_file(target) == content) << target;
  }
  EXPECT_EQ(export_leftovers(out_.path()), 0);
}

TEST_F(Dispatcher, ExporterFailureTextIsTheMessage) {
  // With no drive map, the letter Q opens nothing. The exporter's own failure text becomes the
  // reply message unchanged.
  kavel_test::ScopedEnv drives("KAVEL_DRIVES", std::nullopt);
  EXPECT_EQ(call_raw(fat32_request("Q", 2, 10, (out_ / "q.bin").string())),
            err_reply("EXPORT", "The system cannot find the file specified. (os error 2)"));
}

TEST_F(Dispatcher, NtfsExportByRecordNumber) {
  if (auto why = kavel_test::real_volumes_missing()) GTEST_SKIP() << *why;
  const auto file = manifest_entry("ntfs", "docs/2/deleted-exact-4096.bin");
  ASSERT_TRUE(file.has_value());
  kavel_test::MappedVolume volume(kavel_test::real_volumes_dir() / "ntfs-small.img", 'N');
  const auto dest = out_ / "ntfs.bin";
  // The manifest inode is sent as the frn. The lowercase "n" must match the drive mapped as 'N'.
  EXPECT_EQ(call_raw(R"({"op":"export_ntfs_frn","letter":"n","frn":)" + file->inode + R"(,"dest":)" +
                     json_text(dest.string()) + "}"),
            kOkReply);
  EXPECT_EQ(kavel_test::sha256_of_file(dest), file->sha256);
}

TEST_F(Dispatcher, ExfatExport) {
  if (auto why = kavel_test::real_volumes_missing()) GTEST_SKIP() << *why;
  const auto file = manifest_entry("exfat", "docs/2/deleted-exact-4096.bin");
  ASSERT_TRUE(file.has_value());
  kavel_test::MappedVolume volume(kavel_test::real_volumes_dir() / "exfat.img", 'X');
  const auto dest = out_ / "exfat.bin";
  // The exFAT request reads from offset 0, with no FAT chain and no file name, for the manifest's
  // size.
  EXPECT_EQ(call_raw(R"({"op":"export_exfat","letter":"X","cluster":)" + file->first_cluster +
                     R"(,"offset":0,"size":)" + std::to_string(file->size) +
                     R"(,"no_fat_chain":true,"filename":null,"dest":)" + json_text(dest.string()) + "}"),
            kOkReply);
  EXPECT_EQ(kavel_test::sha256_of_file(dest), file->sha256);
}

// ---- the evidence is never a destination --------------------------------------------------

// Each export asked to write onto the image behind a mapped drive, by its own name or through
// another hard link, is refused before anything is written: the image stays byte for byte.
TEST_F(Dispatcher, ExportsNeverWriteOntoAMappedImage) {
  if (auto why = kavel_test::real_volumes_missing()) GTEST_SKIP() << *why;
  const auto fat = manifest_entry("fat32", "docs/2/deleted-exact-4096.bin");
  const auto ntfs = manifest_entry("ntfs", "docs/2/deleted-exact-4096.bin");
  const auto exfat = manifest_entry("exfat", "docs/2/deleted-exact-4096.bin");
  ASSERT_TRUE(fat && ntfs && exfat);
  // Copies, so that a failure here cannot harm the shared volumes.
  for (const std::string name : {"fat32.img", "ntfs-small.img", "exfat.img"}) {
    // Each image is copied, and the copies are mapped below, so that any write lands only in this
    // test's folder.
    fs::copy_file(kavel_test::real_volumes_dir() / name, out_ / name);
  }
  fs::create_directory(out_ / "links");
  // A second name for the same exFAT file. Refusing it needs a check of the file itself, not of
  // its path.
  fs::create_hard_link(out_ / "exfat.img", out_ / "links" / "exfat-alias.bin");
  // Three mappings separated by ';', one per copied image.
  kavel_test::ScopedEnv drives("KAVEL_DRIVES", "H=" + (out_ / "fat32.img").string() + ";N=" +
                                                  (out_ / "ntfs-small.img").string() + ";X=" +
                                                  (out_ / "exfat.img").string());
  // Hashes taken before any export, to prove afterwards that nothing was written.
  const std::string fat_sha = kavel_test::sha256_of_file(out_ / "fat32.img");
  const std::string ntfs_sha = kavel_test::sha256_of_file(out_ / "ntfs-small.img");
  const std::string exfat_sha = kavel_test::sha256_of_file(out_ / "exfat.img");

  const auto exfat_request = [&](const fs::path& dest) {
    return R"({"op":"export_exfat","letter":"X","cluster":)" + exfat->first_cluster + R"(,"offset":0,"size":)" +
           std::to_string(exfat->size) + R"(,"no_fat_chain":true,"filename":null,"dest":)" +
           json_text(dest.string()) + "}";
  };
  // An export from H onto H's own image.
  EXPECT_EQ(call_raw(fat32_request("H", static_cast<std::uint32_t>(std::stoul(fat->first_cluster)), fat->size,
                                   (out_ / "fat32.img").string())),
            err_reply("EXPORT", "export destination is the image or device mapped as H:"));
  // The NTFS image is another drive's evidence than the one exported from: refused all the same.
  EXPECT_EQ(call_raw(R"({"op":"export_ntfs_frn","letter":"N","frn":)" + ntfs->inode + R"(,"dest":)" +
                     json_text((out_ / "ntfs-small.img").string()) + "}"),
            err_reply("EXPORT", "export destination is the image or device mapped as N:"));
  // An export from N onto H's image: the refusal names the drive whose image it is.
  EXPECT_EQ(call_raw(R"({"op":"export_ntfs_frn","letter":"N","frn":)" + ntfs->inode + R"(,"dest":)" +
                     json_text((out_ / "fat32.img").string()) + "}"),
            err_reply("EXPORT", "export destination is the image or device mapped as H:"));
  // exFAT onto its own image, first by its own name and then through the hard link.
  EXPECT_EQ(call_raw(exfat_request(out_ / "exfat.img")),
            err_reply("EXPORT", "export destination is the image or device mapped as X:"));
  EXPECT_EQ(call_raw(exfat_request(out_ / "links" / "exfat-alias.bin")),
            err_reply("EXPORT", "export destination is the image or device mapped as X:"));

  EXPECT_EQ(kavel_test::sha256_of_file(out_ / "fat32.img"), fat_sha);
  EXPECT_EQ(kavel_test::sha256_of_file(out_ / "ntfs-small.img"), ntfs_sha);
  EXPECT_EQ(kavel_test::sha256_of_file(out_ / "exfat.img"), exfat_sha);
  // The same export to another file goes through.
  EXPECT_EQ(call_raw(exfat_request(out_ / "links" / "exported.bin")), kOkReply);
}

// ---- path lengths ---------------------------------------------------------------------------

// A destination longer than a path or with a component longer than a file name is refused
// before any work on its components: no folder of it is made.
TEST_F(Dispatcher, OverlongDestinationsAreRefusedBeforeAnyFolderIsMade) {
  // No drive is mapped, so a request that got past the length check would fail at the open
  // instead.
  kavel_test::ScopedEnv drives("KAVEL_DRIVES", std::nullopt);
  const std::string too_long = err_reply("EXPORT", "The filename or extension is too long. (os error 206)");
  const std::string base = (out_ / "new").string();
  std::string dots;
  while (dots.size() <= 4096) dots += "/.";
  // The other two cases are a 256-character folder name and a 256-character file name, each one
  // more than the 255 bytes a Linux file name may have.
  for (const std::string& dest : {base + dots + "/f.bin", base + "/" + std::string(256, 'n') + "/f.bin",
                                  base + "/sub/" + std::string(256, 'f')}) {
    EXPECT_EQ(call_raw(fat32_request("E", 2, 1, dest)), too_long);
    // "new" would be the first folder made, so its absence shows that the refusal came before any
    // folder was created.
    EXPECT_FALSE(fs::exists(out_ / "new"));
  }
}

// ---- exports as the client ----------------------------------------------------------------

TEST_F(Dispatcher, UnprivilegedClientCannotWriteIntoARootOnlyFolder) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  if (auto why = kavel_test::real_volumes_missing()) GTEST_SKIP() << *why;
  const auto file = manifest_entry("fat32", "docs/2/deleted-exact-4096.bin");
  ASSERT_TRUE(file.has_value());
  kavel_test::MappedVolume volume(kavel_test::real_volumes_dir() / "fat32.img", 'H');
  const auto cluster = static_cast<std::uint32_t>(std::stoul(file->first_cluster));
  // Others may pass through the test folder but not write in it.
  fs::permissions(out_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const auto closed = out_ / "root-only";
  fs::create_directories(closed);
  // Only root may enter or write in this folder.
  fs::permissions(closed, fs::perms::owner_all);

  // The exact access-denied text the exporter reports.
  const std::string denied = err_reply("EXPORT", "Access is denied. (os error 5)");
  EXPECT_EQ(call_raw_as_user(fat32_request("H", cluster, file->size, (closed / "a.bin").string())), denied);
  // A missing subfolder is refused as well: the client may not create it.
  EXPECT_EQ(call_raw_as_user(fat32_request("H", cluster, file->size, (closed / "sub" / "a.bin").string())), denied);
  // Neither the file nor the subfolder was created by the refused requests.
  EXPECT_FALSE(fs::exists(closed / "a.bin"));
  EXPECT_FALSE(fs::exists(closed / "sub"));
  // The same request from root goes through.
  EXPECT_EQ(call_raw(fat32_request("H", cluster, file->size, (closed / "a.bin").string())), kOkReply);
}

TEST_F(Dispatcher, UnprivilegedClientsFilesAndFoldersAreItsOwn) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  if (auto why = kavel_test::real_volumes_missing()) GTEST_SKIP() << *why;
  const auto file = manifest_entry("fat32", "docs/2/deleted-exact-4096.bin");
  ASSERT_TRUE(file.has_value());
  kavel_test::MappedVolume volume(kavel_test::real_volumes_dir() / "fat32.img", 'H');
  // A folder any user may write in, so the client's export can succeed there.
  const auto folder = open_folder("shared");
  // Two folders that do not exist yet, made by the export.
  const auto dest = folder / "made" / "by" / "client.bin";
  EXPECT_EQ(call_raw_as_user(fat32_request("H", static_cast<std::uint32_t>(std::stoul(file->first_cluster)),
                                           file->size, dest.string())),
            kOkReply);
  EXPECT_EQ(kavel_test::sha256_of_file(dest), file->sha256);
  // The file is owned by the client's uid, not root. So is the first folder the export created.
  EXPECT_EQ(owner_of(dest), static_cast<std::uint32_t>(kavel_test::kUnprivilegedUid));
  EXPECT_EQ(owner_of(folder / "made"), static_cast<std::uint32_t>(kavel_test::kUnprivilegedUid));
  // The service's own identity is back: a root-only file it makes now is root's.
  EXPECT_EQ(call_raw(fat32_request("H", static_cast<std::uint32_t>(std::stoul(file->first_cluster)), file->size,
                                   (folder / "root.bin").string())),
            kOkReply);
  // Root's uid: after acting for the client, the service acts as itself again.
  EXPECT_EQ(owner_of(folder / "root.bin"), 0u);
}

// What the service makes for a client takes the client process's umask, not the service's:
// new files 0666 and new folders 0777 less it, whether the client is another user or the
// service's own; an existing file keeps its mode.
TEST_F(Dispatcher, NewFilesAndFoldersTakeTheClientsUmask) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  if (auto why = kavel_test::real_volumes_missing()) GTEST_SKIP() << *why;
  const auto file = manifest_entry("fat32", "docs/2/deleted-exact-4096.bin");
  ASSERT_TRUE(file.has_value());
  kavel_test::MappedVolume volume(kavel_test::real_volumes_dir() / "fat32.img", 'H');
  const auto folder = open_folder("masks");
  // Permission bits including the special bits, or 0xFFFF when stat fails.
  const auto mode_of = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
  };
  // Each export is sent as the given uid with a client umask of 027.
  const auto export_as = [&](uid_t uid, const fs::path& dest) {
    return call_raw_as_user(fat32_request("H", static_cast<std::uint32_t>(std::stoul(file->first_cluster)),
                                          file->size, dest.string()),
                            uid, 027);
  };
  // The service's own umask would give 0666 and 0777.
  const mode_t service_mask = ::umask(0);
  // The unprivileged user and root: the client's mask must apply to both.
  for (const uid_t uid : {static_cast<uid_t>(kavel_test::kUnprivilegedUid), uid_t{0}}) {
    const auto dest = folder / ("by-" + std::to_string(uid)) / "made" / "client.bin";
    EXPECT_EQ(export_as(uid, dest), kOkReply) << uid;
    // 0666 less 027 is 0640.
    EXPECT_EQ(mode_of(dest), 0640u) << uid;
    // 0777 less 027 is 0750. This holds for both the "made" folder and the "by-<uid>" folder above
    // it, since the export created both.
    EXPECT_EQ(mode_of(dest.parent_path()), 0750u) << uid;
    EXPECT_EQ(mode_of(dest.parent_path().parent_path()), 0750u) << uid;
  }
  const auto kept = folder / "kept.bin";
  kavel_test::write_file(kept, "old");
  // Set explicitly, so that a mode differing from what the mask would give shows whether the
  // export changed it.
  ASSERT_EQ(::chmod(kept.c_str(), 0604), 0);
  EXPECT_EQ(export_as(0, kept), kOkReply);
  // Overwriting an existing file as root leaves its mode at 0604.
  EXPECT_EQ(mode_of(kept), 0604u);
  ::umask(service_mask);
}

TEST_F(Dispatcher, DestinationThatIsALinkIsNeverFollowed) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  if (auto why = kavel_test::real_volumes_missing()) GTEST_SKIP() << *why;
  const auto file = manifest_entry("fat32", "docs/2/deleted-exact-4096.bin");
  ASSERT_TRUE(file.has_value());
  kavel_test::MappedVolume volume(kavel_test::real_volumes_dir() / "fat32.img", 'H');
  const auto cluster = static_cast<std::uint32_t>(std::stoul(file->first_cluster));
  const auto folder = open_folder("links");
  const auto secret = out_ / "secret";
  kavel_test::write_file(secret, "keep");
  // A link in the client's folder pointing at a file outside it.
  fs::create_symlink(secret, folder / "link.bin");

  const std::string unprivileged =
      call_raw_as_user(fat32_request("H", cluster, file->size, (folder / "link.bin").string()));
  // Only the error code is checked, not the message.
  EXPECT_TRUE(unprivileged.starts_with(R"({"status":"err","code":"EXPORT")")) << unprivileged;
  // Root is refused as well: the link is never followed for any client.
  EXPECT_TRUE(call_raw(fat32_request("H", cluster, file->size, (folder / "link.bin").string()))
                  .starts_with(R"({"status":"err","code":"EXPORT")"));
  EXPECT_EQ(kavel_test::read_file(secret), "keep");
  // The link itself was not replaced by an exported file.
  EXPECT_TRUE(fs::is_symlink(folder / "link.bin"));
}

TEST_F(Dispatcher, DestinationThatIsAPipeIsRefusedWithoutBlocking) {
  if (auto why = kavel_test::real_volumes_missing()) GTEST_SKIP() << *why;
  kavel_test::MappedVolume volume(kavel_test::real_volumes_dir() / "fat32.img", 'H');
  const auto fifo = out_ / "fifo";
  // A FIFO with no reader: opening it for writing in the ordinary blocking way would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // The reply must come back with an export error, not hang.
  EXPECT_TRUE(call_raw(fat32_request("H", 2, 10, fifo.string())).starts_with(R"({"status":"err","code":"EXPORT")"));
}

// A service that does not run as root acts only for its own user.
TEST(DispatcherUnprivilegedService, RefusesExportsOfOtherUsers) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  // The service's pipe folder belongs to the service's user; only it may write there.
  kavel_test::TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), kavel_test::kUnprivilegedUid, kavel_test::kUnprivilegedGid), 0);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  kavel_test::ScopedEnv env("KAVEL_PIPE_DIR", dir.path().string());
  // The child becomes the unprivileged service, and the parent stays root and acts as the client.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Supplementary groups are dropped and the gid is changed before the uid; after the uid is
    // dropped, the gid could no longer be changed. Exit status 100 marks a failed drop.
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(kavel_test::kUnprivilegedGid, kavel_test::kUnprivilegedGid, kavel_test::kUnprivilegedGid) != 0 ||
        ::setresuid(kavel_test::kUnprivilegedUid, kavel_test::kUnprivilegedUid, kavel_test::kUnprivilegedUid) != 0) {
      ::_exit(100);
    }
    // Never set to false: the child serves until it is killed.
    std::atomic<bool> running{true};
    (void)serve(running);
    ::_exit(0);
  }
  std::string reply;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Pings every 10 ms for up to 5 seconds until the child's server answers.
  while (std::chrono::steady_clock::now() < give_up) {
    reply = call_raw(R"({"op":"ping"})");
    if (reply == kPongReply) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reply, kPongReply);
  // The client is root, another user than the service's, so both the export and the icat to file
  // are refused.
  EXPECT_EQ(call_raw(fat32_request("H", 2, 10, (dir.path() / "x.bin").string())),
            err_reply("EXPORT", "Access is denied. (os error 5)"));
  EXPECT_EQ(call_raw(R"({"op":"icat_to_file","fs":"ntfs","device":"\\\\.\\E:","inode":"5","offset":0,"dest":)" +
                     json_text((dir.path() / "y.bin").string()) + R"(,"recover":false,"max_bytes":0})"),
            err_reply("ICAT", "Access is denied. (os error 5)"));
  // The refused export did not create its file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.bin"));
  ::kill(child, SIGKILL);
  // After SIGKILL, the child is reaped, so no zombie outlives the test.
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace kavel_lib::ipc::server_testing
