#include "tests/support/powercutdisk.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/childprocess.h"

namespace kestrix::test {
namespace {

// The file-system shutdown request and its flag that leaves the journal unwritten (the kernel's
// uapi headers of this release do not name them).
constexpr unsigned long kShutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t kShutdownWithoutJournal = 2;

// Commits of the journal other than by a flush come this many seconds apart: never within a test.
constexpr const char* kMountOptions = "commit=3600";

constexpr int kLoopTries = 8;

std::string FormatProgram() {
  for (const char* path : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
    if (access(path, X_OK) == 0)
      return path;
  }
  return std::string();
}

// Attaches the image to a free loop device that detaches itself when its last user (the mount)
// lets go; the device's open descriptor, or -1 with the reason.
int AttachLoop(const std::string& image, std::string& device, std::string& reason) {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    reason = std::string("no loop devices here: /dev/loop-control: ") + std::strerror(errno);
    return -1;
  }
  const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
  int loop = -1;
  for (int attempt = 0; attempt < kLoopTries && backing >= 0 && loop < 0; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0)
      break;
    device = "/dev/loop" + std::to_string(number);
    loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0)
      break;
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    // Another process may have taken the device since it was free: try the next.
    if (ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
      close(loop);
      loop = -1;
    }
  }
  if (loop < 0)
    reason = std::string("no free loop device could be attached: ") + std::strerror(errno);
  if (backing >= 0)
    close(backing);
  close(control);
  return loop;
}

} // namespace

PowerCutDisk::PowerCutDisk(std::string folder, size_t bytes)
    : mFolder(std::move(folder)), mImage(mFolder + ".image") {
  if (geteuid() != 0) {
    mReason = "only root can attach a loop device and mount a file system";
    return;
  }
  const std::string format = FormatProgram();
  if (format.empty()) {
    mReason = "mkfs.ext4 is not installed";
    return;
  }
  const int image = open(mImage.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool sized = image >= 0 && ftruncate(image, static_cast<off_t>(bytes)) == 0;
  if (image >= 0)
    close(image);
  std::string output;
  if (!sized || RunProgram({format, "-q", "-F", "-E", "nodiscard", mImage}, &output) != 0) {
    mReason = "the image cannot be made: " + output;
    return;
  }
  if (mkdir(mFolder.c_str(), 0755) != 0 && errno != EEXIST) {
    mReason = mFolder + ": " + std::strerror(errno);
    return;
  }
  Mount();
}

PowerCutDisk::~PowerCutDisk() {
  Unmount();
  unlink(mImage.c_str());
}

bool PowerCutDisk::Mount() {
  std::string device;
  const int loop = AttachLoop(mImage, device, mReason);
  if (loop < 0)
    return false;
  mMounted =
      mount(device.c_str(), mFolder.c_str(), "ext4", MS_NOSUID | MS_NODEV, kMountOptions) == 0;
  if (!mMounted)
    mReason = "mounting " + device + " failed: " + std::strerror(errno);
  // The mount holds the device from here; with this last other user gone it detaches itself
  // when unmounted (at once, if the mount failed).
  close(loop);
  return mMounted;
}

void PowerCutDisk::Unmount() {
  if (mMounted)
    umount2(mFolder.c_str(), 0);
  mMounted = false;
}

void PowerCutDisk::Settle() const {
  const int folder = open(mFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return;
  syncfs(folder);
  close(folder);
}

bool PowerCutDisk::Cut() const {
  const int folder = open(mFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return false;
  uint32_t flags = kShutdownWithoutJournal;
  const bool cut = ioctl(folder, kShutdown, &flags) == 0;
  close(folder);
  return cut;
}

bool PowerCutDisk::Restart() {
  if (mMounted && umount2(mFolder.c_str(), 0) != 0) {
    mReason = "the cut file system cannot be unmounted: " + std::string(std::strerror(errno));
    return false;
  }
  mMounted = false;
  return Mount();
}

} // namespace kestrix::test
