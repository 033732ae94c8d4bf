// Address randomisation through personality(2), and the new start through execv of
// /proc/self/exe with the arguments that /proc/self/cmdline holds.
#include "platform/fixedaddresses.h"

#include <fstream>
#include <iterator>
#include <string>
#include <sys/personality.h>
#include <unistd.h>
#include <vector>

namespace kestrix::platform {

namespace {

// personality(2) with this value only reads the current setting.
constexpr unsigned long KQueryPersonality = 0xffffffff;

// The arguments this process was started with.
std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

bool AddressRandomisationIsOff() {
  const int current = personality(KQueryPersonality);
  return current != -1 && (current & ADDR_NO_RANDOMIZE) != 0;
}

bool RunWithFixedAddresses() {
  const int current = personality(KQueryPersonality);
  if (current == -1)
    return false;
  if (current & ADDR_NO_RANDOMIZE)
    return true;
  std::string line = CommandLine();
  if (line.empty())
    return false;
  if (line.back() != '\0')
    line.push_back('\0');
  if (personality(static_cast<unsigned long>(current) | ADDR_NO_RANDOMIZE) == -1)
    return false;
  std::vector<char*> arguments;
  for (size_t start = 0; start < line.size(); start = line.find('\0', start) + 1)
    arguments.push_back(&line[start]);
  arguments.push_back(nullptr);
  execv("/proc/self/exe", arguments.data());
  personality(static_cast<unsigned long>(current));
  return false;
}

} // namespace kestrix::platform
