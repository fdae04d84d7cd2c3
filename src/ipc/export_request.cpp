// The three exports: checks, then the exporter writes a working file beside the destination as
// the client, and only a complete, non-empty export takes the destination's place
// (destination_staging.h): an existing destination keeps its inode and mode and gets the new
// content once the space for it is held; a new one is the working file renamed. A failed or
// empty export removes the working file and leaves the destination as it was, or absent.
//
// The exporter runs on the request's own thread: a destination's file system that stops
// answering its writes holds that thread (and the user's place among the writing requests,
// writing_requests.h) but nothing else; what follows the export is bounded as icat_to_file's is.
#include <utility>

#include "engine/windows/exfat_deleted/exfat_export.h"
#include "engine/windows/fat32_deleted/fat_export.h"
#include "engine/windows/raw_mft/ntfs_export.h"
#include "ipc/destination_staging.h"
#include "ipc/peer_identity.h"
#include "ipc/request_checks.h"
#include "ipc/request_ops.h"
#include "ipc/writing_requests.h"
#include "platform/acting_identity.h"
#include "platform/file_ops.h"

namespace kavel_lib::ipc {

namespace {

// How long the reply waits for an existing destination's new content to be copied in.
constexpr std::chrono::seconds kCopyBound{125};

// The road every export takes: the drive letter and destination checks, the user's place, the
// client's identity for everything written, the destination's folders, the staged destination,
// the exporter into its working file, and the working file's own length (an empty file is a
// failure), before it takes the destination's place.
template <typename Exporter>
IpcResponse serve_export(std::string_view request_name, std::string_view letter_text, std::string_view dest_text,
                         const RequestContext& context, Exporter&& exporter) {
  const auto letter = parse_request_drive_letter(letter_text);
  if (!letter) return ipc_response_err(kExportCode, letter.error());
  const auto destination = validate_export_destination(dest_text);
  if (!destination) return ipc_response_err(kExportCode, destination.error());
  auto identity = acting_identity_for(context.peer, platform::process_identity());
  if (!identity) return ipc_response_err(kExportCode, identity.error());
  auto place = take_writing_place(context.peer);
  if (!place) return ipc_response_err(kExportCode, std::string(kWritingRequestsBoundText));

  const platform::ScopedActingIdentity acting(std::move(*identity));
  const platform::ScopedCreationMask mask(client_creation_mask(context.peer));
  if (auto made = platform::create_parent_folders(*destination); !made) {
    return ipc_response_err(kExportCode, io_error_to_string(made.error()));
  }
  auto staged = StagedDestination::begin(*destination, ".export-", request_name, std::move(*place));
  if (!staged) return ipc_response_err(kExportCode, staged.error());
  if (auto exported = exporter(static_cast<char32_t>(*letter), staged->working()->file); !exported) {
    return ipc_response_err(kExportCode, staged->fail(io_error_to_string(exported.error())));
  }
  const std::string timed_out = io_error_to_string(platform::OsError::from_code(platform::win::ERROR_TIMEOUT));
  if (auto failed = staged->finish(kCopyBound, "exported file is empty", timed_out)) {
    return ipc_response_err(kExportCode, *failed);
  }
  return IpcResponse::Ok{nlohmann::json{{"ok", true}}};
}

}  // namespace

IpcResponse serve_export_ntfs_frn(const IpcRequest::ExportNtfsFrn& request, const RequestContext& context) {
  return serve_export("export_ntfs_frn", request.letter, request.dest, context,
                      [&](char32_t letter, platform::DestinationFile& out) {
                        return engine::windows::export_ntfs_frn_into(letter, request.frn, out);
                      });
}

IpcResponse serve_export_fat32(const IpcRequest::ExportFat32& request, const RequestContext& context) {
  return serve_export("export_fat32", request.letter, request.dest, context,
                      [&](char32_t letter, platform::DestinationFile& out) {
                        return engine::windows::fat32_deleted::export_fat32_into(letter, request.cluster,
                                                                                 request.size, out);
                      });
}

IpcResponse serve_export_exfat(const IpcRequest::ExportExfat& request, const RequestContext& context) {
  return serve_export("export_exfat", request.letter, request.dest, context,
                      [&](char32_t letter, platform::DestinationFile& out) {
                        std::optional<std::string_view> file_name;
                        if (request.filename) file_name = *request.filename;
                        return engine::windows::exfat_deleted::export_exfat_into(letter, request.cluster,
                                                                                 request.offset, request.size,
                                                                                 request.no_fat_chain, file_name, out);
                      });
}

}  // namespace kavel_lib::ipc
