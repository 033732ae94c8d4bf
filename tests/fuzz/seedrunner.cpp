// The main of a fuzz target built with the ordinary compiler: it runs the target's entry point
// over the empty input, a few fixed byte patterns and every file of the seed folders named on the
// command line (a folder that does not exist is skipped), so that a harness that fails on every
// input fails the tests, without a fuzzing build. A failing input ends the process as it would
// end the fuzzer (an abort, a sanitizer report); the exit code is 0 once every input ran.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The empty input, short runs of one byte, every byte value once, a line of punctuation and a
// block of fixed pseudo-random bytes.
std::vector<std::vector<uint8_t>> FixedInputs() {
  std::vector<std::vector<uint8_t>> inputs = {
      {}, {0}, std::vector<uint8_t>(16, 0), std::vector<uint8_t>(16, 0xFF)};
  std::vector<uint8_t> every(256);
  for (size_t i = 0; i < every.size(); ++i)
    every[i] = static_cast<uint8_t>(i);
  inputs.push_back(every);
  const std::string punctuation = "{}[]<>\"\\'&;:,.=?/#%\r\n\t";
  inputs.emplace_back(punctuation.begin(), punctuation.end());
  std::vector<uint8_t> noise(4096);
  uint32_t state = 0x12345678;
  for (uint8_t& byte : noise) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  inputs.push_back(noise);
  return inputs;
}

// The files of a seed folder in name order; none when it does not exist.
std::vector<std::filesystem::path> SeedFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file())
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the entry point on the input; as under the fuzzer, the data pointer is never null.
void Run(const std::vector<uint8_t>& input) {
  static const uint8_t empty = 0;
  LLVMFuzzerTestOneInput(input.empty() ? &empty : input.data(), input.size());
}

} // namespace

int main(int argc, char** argv) {
  int ran = 0;
  for (const std::vector<uint8_t>& input : FixedInputs()) {
    Run(input);
    ++ran;
  }
  for (int i = 1; i < argc; ++i) {
    for (const std::filesystem::path& file : SeedFiles(argv[i])) {
      std::printf("%s\n", file.c_str());
      std::fflush(stdout);
      Run(ReadFile(file));
      ++ran;
    }
  }
  std::printf("ran %d inputs\n", ran);
  return 0;
}
