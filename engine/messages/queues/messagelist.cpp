// Copies of messages kept to run later.
#include "engine/messages/queues/messagelist.h"

#include "engine/memory/messageregistry.h"

namespace kestrix {

// Keeps private copies of message bodies and later hands each one to the handler registered here
// for its type, in the order added; Run leaves the list filled, so emptying it takes Clear.
void OThreadMessageList::Add(const OMessageBody& body) {
  mMessages.push_back(
      std::make_unique<OLocalThreadMessage>(OMessageWrapper::SDefaultReallocator(), body));
}

void OThreadMessageList::Run() {
  for (const auto& message : mMessages) {
    message->Rewind();
    OMessageBody* const body = message->Body();
    const OMessageHandler handler = body ? OMessageRegistry::SLocalHandler(body->type) : nullptr;
    if (handler)
      handler(body);
  }
}

} // namespace kestrix
