// Child process of the file-device tests. Writes a file through a file device in mode 1 and
//   hold FOLDER NAME   prints "ready" once 1 MiB is written and flushed, then waits to be killed;
//   fsize FOLDER NAME  writes 1 MiB under a file-size limit of 64 KiB (SIGXFSZ ignored) and prints
//                      "write:<key>" for the write and "close:<key>" for the close that follows.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/ptr.h"
#include "environment/file.h"
#include "services/exception.h"

using namespace kestrix;

namespace {

std::string KeyOf(void (*call)(AFile&), AFile& file) {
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

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return 2;
  }
  const std::string action = argv[1];
  TPtr<AFile> file = AFile::SCreate();
  file->SetFileDesc(TFileDesc(TDirectory(TString::FromUtf8(argv[2])), TString::FromUtf8(argv[3])));
  if (action == "fsize") {
    std::signal(SIGXFSZ, SIG_IGN);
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
