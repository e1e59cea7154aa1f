#pragma once
// A whole small file the command line names (a certificate, its key, the tokens file).
// It sits in app/, beside the options that name those files, rather than in common/:
// only the gateway reads such files, and the client, which shares common/, reads none.
#include <string>
#include <string_view>

namespace quillmoor::gateway {

struct SmallFile {
  std::string bytes;
  std::string error;  // empty when the file was read whole
};

// Reads the file once, so that what is parsed is what was read; a missing or unreadable
// file gets the system's own reason: "cannot read <what> <path>: <reason>". A file over
// 1 MiB is a wrong path rather than a certificate or a list of tokens, and is refused as
// "<what> <path> is larger than 1 MiB". Anything but a regular file (a FIFO, a device) is
// refused without waiting for it, as "<what> <path> is not a regular file".
SmallFile readSmallFile(const std::string& path, std::string_view what);

}  // namespace quillmoor::gateway
