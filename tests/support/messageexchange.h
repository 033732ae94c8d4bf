// The message exchange of the two-process tests: one 256-byte slot in a shared mapping carries
// message i from the test to its peer program, and the peer's reply back in its place. The sides
// take turns through two named events, which the caller passes as functions, so that one exchange
// runs over the platform's events and over the framework's sync points alike.
//
//   test: SendMessages(*slot, count, [&] { toPeer.Signal(); }, [&] { return Waited(toParent); })
//   peer: AnswerMessages(*slot, count, [&] { return Waited(toPeer); }, [&] { toParent.Signal(); })
//
// `MeetAt` lets the two sides start a step at the same moment: each adds one to a shared word and
// spins until both have.
//
// Header only: the peer programs include it without the test support library. Each side uses the
// slot from one thread; the events order the two processes' accesses.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace kestrix::test {

struct MessageSlot {
  uint32_t sequence;
  uint32_t length;
  char text[248];
};
static_assert(sizeof(MessageSlot) == 256, "the slot is shared between processes");

// The text of message i: its number and a run of letters whose length changes with i.
inline std::string RequestText(uint32_t i) {
  return "message " + std::to_string(i) + " " +
         std::string(i % 200, static_cast<char>('a' + i % 26));
}

// The text of the reply to message i.
inline std::string ReplyText(uint32_t i) {
  return "reply " + std::to_string(i);
}

// The slot's text; a length beyond the slot is cut to the slot.
inline std::string TextOf(const MessageSlot& slot) {
  const uint32_t length = slot.length;
  return std::string(slot.text, std::min<size_t>(length, sizeof slot.text));
}

// Writes the sequence number and the text (at most 248 bytes) into the slot.
inline void Put(MessageSlot& slot, uint32_t sequence, const std::string& text) {
  slot.sequence = sequence;
  slot.length = static_cast<uint32_t>(text.size());
  std::memcpy(slot.text, text.data(), text.size());
}

// Sends messages 0 .. count - 1, each after the reply to the one before; returns how many got
// their right reply before the first that did not (a wait that failed or a wrong reply).
template <typename TSignal, typename TWait>
uint32_t SendMessages(MessageSlot& slot, uint32_t count, TSignal signalPeer, TWait waitForReply) {
  for (uint32_t i = 0; i < count; ++i) {
    Put(slot, i, RequestText(i));
    signalPeer();
    if (!waitForReply() || TextOf(slot) != ReplyText(i))
      return i;
  }
  return count;
}

// Answers `count` messages in place; empty when every message arrived complete and in order,
// otherwise what went wrong first.
template <typename TWait, typename TSignal>
std::string AnswerMessages(MessageSlot& slot, uint32_t count, TWait waitForMessage,
                           TSignal signalReply) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!waitForMessage())
      return "no message " + std::to_string(i);
    if (slot.sequence != i)
      return "message " + std::to_string(slot.sequence) + " came in place of " + std::to_string(i);
    if (TextOf(slot) != RequestText(i))
      return "message " + std::to_string(i) + " is incomplete";
    Put(slot, i, ReplyText(i));
    signalReply();
  }
  return {};
}

// Adds one to the shared word and spins until both sides have; false when the other side did not
// come within `timeoutMs`. The word starts at 0 and serves one meeting.
inline bool MeetAt(uint32_t& word, int timeoutMs = 10000) {
  std::atomic_ref<uint32_t> arrived(word);
  arrived.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (arrived.load() < 2)
    if (std::chrono::steady_clock::now() > deadline)
      return false;
  return true;
}

} // namespace kestrix::test
