// Copies of messages kept to run later (the lists of the next structure update, deferred
// deactivations): each copy is the list's own, so what another process writes later never
// reaches it.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/messages/queues/message.h"

namespace kestrix {

// Copies of messages kept to run later, in order.
class OThreadMessageList {
public:
  OThreadMessageList() = default;
  OThreadMessageList(const OThreadMessageList&) = delete;
  OThreadMessageList& operator=(const OThreadMessageList&) = delete;

  void Add(const OMessageBody& body);
  // Calls each message's handler with its body (from its start).
  void Run();
  void Clear() { mMessages.clear(); }
  int32_t Count() const { return static_cast<int32_t>(mMessages.size()); }

private:
  std::vector<std::unique_ptr<OLocalThreadMessage>> mMessages;
};
} // namespace kestrix
