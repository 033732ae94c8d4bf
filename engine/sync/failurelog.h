// `TFailureLog`: the tempo sync's log of failures, counted so that a failure that repeats fills no
// log. Its own failures (the network thread, the discovery service and its broadcasters) go to
// "Internal Error"; outside input it refused (datagrams, timelines, silent or disagreeing peers) to
// a channel of its own, so that a hostile or broken network never reads as a fault of this
// program.
//
//   TFailureLog failures;
//   failures.Report("interface 192.168.1.20", exception);   // logged with its text
//   failures.Count("interface 192.168.1.20", typeid(exception).name());   // 1
//
// Thread-safety: one thread at a time (the network thread). Lifetime: its owner's.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <utility>

namespace kestrix {

// The log channel of the tempo sync's own failures.
inline constexpr char KInternalErrorChannel[] = "Internal Error";
// The log channel of what the tempo sync refused of what other nodes sent.
inline constexpr char KRefusedInputChannel[] = "Tempo Sync Input";

// Logs failures on its channel, counted per place (an interface, the network thread) and kind
// (the exception type, or a name the caller gives): the first one of a place and kind is logged
// with its text, and again whenever the count of repeats reaches a power of two, with the count.
// A UdpSendException also names the interface.
class TFailureLog {
public:
  explicit TFailureLog(const char* channel = KInternalErrorChannel) : mChannel(channel) {}

  void Report(const std::string& where, const std::exception& failure);
  void ReportUnknown(const std::string& where);
  void ReportText(const std::string& where, const std::string& kind, const std::string& text);
  // How many failures of the place and kind were reported.
  int64_t Count(const std::string& where, const std::string& kind) const;

private:
  const char* mChannel;
  std::map<std::pair<std::string, std::string>, int64_t> mCounts;
};

} // namespace kestrix
