// The label of the file system a path lies on, as the system's device manager publishes it: the
// links of /dev/disk/by-label name the labelled block devices, and the one whose device number
// is the path's device gives the label.
//
//   std::string label = platform::VolumeLabel("/media/ann/STICK/");   // "STICK"
//
// File systems without a block device of their own (tmpfs, overlays, network shares) and
// unlabelled ones have no label. Thread-safety: any thread; nothing is kept.
#pragma once

#include <string>

namespace kestrix::platform {

// The label of the path's file system; empty when it has none or the path cannot be read.
std::string VolumeLabel(const std::string& path);
// A name of /dev/disk/by-label as the label it stands for: "\xHH" escapes decoded.
std::string DecodeLabelLinkName(const std::string& name);

} // namespace kestrix::platform
