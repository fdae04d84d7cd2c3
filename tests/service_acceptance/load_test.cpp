// Fifty clients at once against the built service: each asks for ping, status and one export
// (NTFS, FAT16, FAT32 and exFAT files in turn); every answer is right, every exported file
// matches its manifest, and afterwards the service holds as many descriptors and threads as
// before.
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/messages.h"
#include "service_acceptance/manifest_files.h"
#include "service_acceptance/running_service.h"
#include "support/mapped_volume.h"
#include "support/process_watch.h"
#include "support/test_env.h"

namespace kavel_test::service_acceptance {
namespace {

using kavel_lib::ipc::IpcRequest;

// Each wave starts this many client threads together; two waves give 100 exports, taken from the
// job list in turn.
constexpr int kClients = 50;

// The name only labels failures; sha256 comes from the manifest and is compared with the file the
// service writes.
struct ExportJob {
  std::string name;
  std::string sha256;
  // The request for a destination.
  std::function<IpcRequest(const std::string& dest)> request;
};

// Deleted files of all four volumes that export whole, with their requests.
std::vector<ExportJob> export_jobs() {
  std::vector<ExportJob> jobs;
  const auto dir = real_volumes_dir();
  for (const auto& file : manifest_deleted_files(dir / "manifest-ntfs.tsv")) {
    // Skipped: NTFS files without a record number, whose record was reused, or that are empty,
    // since none of these could match its manifest hash.
    if (!file.inode || file.record_reused() || file.size == 0) continue;
    const std::uint64_t frn = *file.inode;
    jobs.push_back({"ntfs:" + file.path, file.sha256,
                    [frn](const std::string& dest) { return IpcRequest::ExportNtfsFrn{"N", frn, dest}; }});
  }
  // FAT16 and FAT32 files both go out as ExportFat32 requests; only the drive letter differs.
  for (const auto& [manifest, letter] : {std::pair{"manifest-fat16.tsv", kFat16Letter},
                                         std::pair{"manifest-fat32.tsv", kFat32Letter}}) {
    for (const auto& file : manifest_deleted_files(dir / manifest)) {
      if (!file.first_cluster || file.clusters_reused() || file.size == 0) continue;
      const std::uint32_t cluster = *file.first_cluster;
      const std::uint64_t size = file.size;
      const std::string drive(1, letter);
      // Captures by value, because the request is built later on a client thread, after the loop's
      // locals are gone.
      jobs.push_back({std::string(manifest) + ":" + file.path, file.sha256, [=](const std::string& dest) {
                        return IpcRequest::ExportFat32{drive, cluster, size, dest};
                      }});
    }
  }
  // exFAT files are kept only when their stream flags are found under (first cluster, size) with
  // kNoFatChainFlag set, to go with the true passed in the request.
  const auto flags = exfat_deleted_stream_flags(read_file(dir / "exfat.img"));
  for (const auto& file : manifest_deleted_files(dir / "manifest-exfat.tsv")) {
    if (!file.first_cluster || file.clusters_reused() || file.size == 0) continue;
    const auto flag = flags.find({*file.first_cluster, file.size});
    if (flag == flags.end() || (flag->second & kNoFatChainFlag) == 0) continue;
    const std::uint32_t cluster = *file.first_cluster;
    const std::uint64_t size = file.size;
    jobs.push_back({"exfat:" + file.path, file.sha256, [=](const std::string& dest) {
                      return IpcRequest::ExportExfat{"X", cluster, 0, size, true, std::nullopt, dest};
                    }});
  }
  return jobs;
}

struct ClientOutcome {
  std::string ping, status, exported;
};

TEST(ServiceLoad, FiftyClientsAtOnceAreAllAnsweredAndNothingLeaks) {
  if (auto why = service_run_missing()) GTEST_SKIP() << *why;
  RunningService service;
  ASSERT_TRUE(service.ready()) << service.output();
  const auto jobs = export_jobs();
  // At least 50 jobs keeps the 50 indices of one wave distinct modulo the job count; with 60 jobs,
  // the second wave takes jobs 50 to 59 and then 0 to 39.
  ASSERT_GE(jobs.size(), 60u);

  // Both baselines are taken once the service is ready and before any client, so the end compares
  // against its idle state.
  const auto descriptors_before = service.descriptor_count();
  const auto threads_before = kavel_test::thread_count(service.pid());
  ASSERT_TRUE(descriptors_before && threads_before);

  TempDir out;
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<ClientOutcome> outcomes(kClients);
    // Each thread waits here until all 50 have arrived, so the calls overlap instead of being
    // spread out by thread creation.
    std::latch start(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        const auto& job = jobs[static_cast<std::size_t>(i + wave * kClients) % jobs.size()];
        outcomes[i].ping = call_text(IpcRequest::Ping{});
        outcomes[i].status = call_text(IpcRequest::Status{});
        // The destination is unique per wave and client, so no two exports write the same file.
        const auto dest = out / ("wave-" + std::to_string(wave)) / ("client-" + std::to_string(i)) / "file.bin";
        outcomes[i].exported = call_text(job.request(dest.string()));
      });
    }
    for (auto& client : clients) client.join();

    for (int i = 0; i < kClients; ++i) {
      // Recomputes the index each thread used, to pair each outcome with its job.
      const auto& job = jobs[static_cast<std::size_t>(i + wave * kClients) % jobs.size()];
      EXPECT_EQ(outcomes[i].ping, kPong) << i;
      EXPECT_EQ(outcomes[i].status, kStatusElevated) << i;
      EXPECT_EQ(outcomes[i].exported, kOk) << job.name;
      const auto dest = out / ("wave-" + std::to_string(wave)) / ("client-" + std::to_string(i)) / "file.bin";
      EXPECT_EQ(sha256_of_file(dest), job.sha256) << job.name;
    }
  }

  // Waits up to 5 seconds for the descriptors to fall back to the baseline.
  EXPECT_EQ(service.descriptors_settle_at(*descriptors_before, std::chrono::seconds(5)), descriptors_before);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Threads may take a while to exit after the last reply, so the count is polled every 20 ms for
  // up to 5 seconds before it is compared.
  while (kavel_test::thread_count(service.pid()) != threads_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(kavel_test::thread_count(service.pid()), threads_before);
  EXPECT_TRUE(service.alive());
  // Any "IPC connection error" line in the log fails the test, even when every reply was right.
  EXPECT_EQ(service.log_text().find("IPC connection error"), std::string::npos) << service.log_text();
}

}  // namespace
}  // namespace kavel_test::service_acceptance
