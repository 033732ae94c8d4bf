// Child process of the file-device tests. Writes a file through a file device in mode 1 and
//   hold FOLDER NAME   prints "ready" once 1 MiB is written and flushed, then waits to be killed;
//   fsize FOLDER NAME  writes 1 MiB under a file-size limit of 64 KiB, after the program entry's
//                      platform start-up (which ignores SIGXFSZ), and prints
//                      "write:<key>" for the write and "close:<key>" for the close that follows.
//   zipfsize FOLDER NAME  the same through a gzip device with 1 MiB of incompressible data, the
//                      limit lifted again before the close.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/exception.h"
#include "core/platformstartup.h"
#include "core/ptr.h"
#include "environment/file.h"
#include "environment/gzipfile.h"

using namespace kestrix;

namespace {

template <typename Device> std::string KeyOf(void (*call)(Device&), Device& file) {
  try {
    call(file);
  } catch (const TException& e) {
    return e.GetKey().ToUtf8StdString();
  }
  return "none";
}

void WriteMegabyte(AFile& file) {
  const std::string block(65536, 'N');
  for (int i = 0; i < 16; ++i) {
    file.Write(block.data(), static_cast<int32_t>(block.size()));
  }
  file.Flush();
}

void CloseFile(AFile& file) {
  file.Close();
}

void WriteNoise(AZipFile& zip) {
  std::string block(65536, '\0');
  uint32_t state = 1;
  for (int i = 0; i < 16; ++i) {
    for (char& byte : block) {
      state = state * 1664525 + 1013904223;
      byte = static_cast<char>(state >> 24);
    }
    zip.Write(block.data(), static_cast<int32_t>(block.size()));
  }
}

void CloseZip(AZipFile& zip) {
  zip.Close();
}

// A gzip save whose writes failed under the size limit must not commit once the limit is gone.
int ZipUnderSizeLimit(const TFileDesc& desc) {
  TPtr<AZipFile> zip = AZipFile::SCreate();
  zip->SetFileDesc(desc);
  zip->Open(AStreamDevice::KWrite);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const rlimit limit{65536, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::printf("write:%s\n", KeyOf(WriteNoise, *zip).c_str());
  setrlimit(RLIMIT_FSIZE, &saved);
  std::printf("close:%s\n", KeyOf(CloseZip, *zip).c_str());
  std::fflush(stdout);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return 2;
  }
  const std::string action = argv[1];
  if (action == "zipfsize") {
    return ZipUnderSizeLimit(
        TFileDesc(TDirectory(TString::FromUtf8(argv[2])), TString::FromUtf8(argv[3])));
  }
  TPtr<AFile> file = AFile::SCreate();
  file->SetFileDesc(TFileDesc(TDirectory(TString::FromUtf8(argv[2])), TString::FromUtf8(argv[3])));
  if (action == "fsize") {
    InitPlatformLayer();
    const rlimit limit{65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  file->Open(AStreamDevice::KWrite);
  if (action == "hold") {
    WriteMegabyte(*file);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
      pause();
    }
  }
  std::printf("write:%s\n", KeyOf(WriteMegabyte, *file).c_str());
  std::printf("close:%s\n", KeyOf(CloseFile, *file).c_str());
  std::fflush(stdout);
  return 0;
}
