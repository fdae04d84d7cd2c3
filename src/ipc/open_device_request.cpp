// open_device: the service opens a raw device read-only and hands the open descriptor to the
// connected client with the reply: an image file, or a loop device as the image file it reads
// whole; never a block device (device_handout.h).
#include <fmt/format.h>

#include "ipc/request_checks.h"
#include "ipc/request_ops.h"
#include "ipc/server.h"
#include "logging/logging.h"
#include "platform/device_handout.h"
#include "platform/process_info.h"

namespace kavel_lib::ipc {

ServedReply open_process_failed(std::uint32_t pid, std::uint32_t code) {
  return ServedReply{
      ipc_response_err(kOpenCode, fmt::format("OpenProcess({}) failed: {}", pid, platform::WinError{code}.display())),
      std::nullopt};
}

ServedReply serve_open_device(const IpcRequest::OpenDevice& request) {
  if (auto allowed = validate_device_path(request.path); !allowed) {
    return ServedReply{ipc_response_err(kOpenCode, allowed.error()), std::nullopt};
  }
  auto device = platform::Device::open(request.path);
  if (!device) {
    return ServedReply{ipc_response_err(kOpenCode, fmt::format("open device failed: {}", device.error().display())),
                       std::nullopt};
  }
  // What the client may hold: a loop device (or a device on one) could be re-pointed by it, any
  // block device traced with kernel memory of its choosing. The refusal names the drive ("E: is
  // the loop device ...", "Z: is the block device ...").
  auto handed = platform::device_for_client(std::move(*device));
  if (!handed) {
    logging::warn(kServerLogTarget, "Drive {}; open_device refused", handed.error());
    return ServedReply{ipc_response_err(kOpenCode, fmt::format("open device failed: {}", handed.error())),
                       std::nullopt};
  }
  // The client's process must be there to take the device, as a handle can be duplicated only
  // into a process that exists; a number that names none is an invalid parameter, one that names
  // a process the service may not reach (another user's, for a service not run as root) is access
  // denied. The device closes with `handed` on these roads.
  const auto reach = platform::process_reach(request.client_pid);
  if (reach != platform::ProcessReach::reachable) {
    const bool gone = reach == platform::ProcessReach::gone;
    if (!gone) {
      logging::warn(kServerLogTarget, "open_device for process {}, which this service may not reach, refused",
                    request.client_pid);
    }
    return open_process_failed(request.client_pid,
                               gone ? platform::win::ERROR_INVALID_PARAMETER : platform::win::ERROR_ACCESS_DENIED);
  }
  const auto handle = static_cast<std::uint64_t>(handed->native_handle());
  return ServedReply{IpcResponse::Ok{nlohmann::json{{"handle", handle}}}, std::move(*handed)};
}

}  // namespace kavel_lib::ipc
