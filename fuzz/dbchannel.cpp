// The database channel's `Poll` over rows a peer could write: event types and payloads of random
// bytes (not valid UTF-8, holding zero bytes, stored as blobs), addressed to the server of an
// in-process pair. Every row must be dispatched and deleted.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "database/statement.h"
#include "ipc/dbipcchannel.h"

using namespace kestrix;

namespace {

struct TFixture {
  TFixture() : pair(CreateDbIPCChannelPair()) {
    for (const char16_t* type : {u"", u"a", u"\xFFFD", u"progress"}) {
      pair.first->RegisterEventTypeListener(TString(type), {this, &SReceive});
    }
  }
  static void SReceive(void* context, const TString& type, const TString& payload) {
    static_cast<TFixture*>(context)->received += 1 + type.Length() + payload.Length();
  }
  std::pair<TPtr<TDbIPCChannelImpl>, TPtr<TDbIPCChannelImpl>> pair;
  int64_t received = 0;
};

// The next field of the input: a length byte, then up to that many bytes.
TDbBlob NextField(const uint8_t* data, size_t size, size_t& position) {
  if (position >= size) {
    return {};
  }
  const size_t length = std::min<size_t>(data[position], size - position - 1);
  const TDbBlob field{data + position + 1, static_cast<int32_t>(length)};
  position += 1 + length;
  return field;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFixture fixture;
  TDbIPCChannelImpl& server = *fixture.pair.first;
  {
    TFinalizingDbStatement insert(*server.GetDatabase(),
                                  "INSERT INTO messages (sender, receiver, event_type, payload) "
                                  "VALUES ('.client', '.server', :event_type, :payload)");
    for (size_t position = 0; position < size;) {
      const TDbBlob type = NextField(data, size, position);
      const TDbBlob payload = NextField(data, size, position);
      insert->BindBlob(":event_type", type).BindBlob(":payload", payload);
      insert->Execute();
    }
  }
  server.Poll();
  if (server.GetPendingMessageCount() != 0) {
    std::abort();
  }
  return 0;
}
