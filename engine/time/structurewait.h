// `KeptForStructureUpdate`: the one rule by which an engine message that arrives on the audio-idle
// thread waits for the next structure update instead of running there. On that thread, with an
// engine installed, the message is added to the engine's list for the start or the end of the
// update (where the audio thread runs it) and its handler does not run now; elsewhere, or without
// an engine, the handler runs the message at once. A message type's keep function applies it:
//
//   bool KeepUntilStructureBegins(const OMessageBody& body) {
//     return KeptForStructureUpdate(body, OEngineDomain::SHost(),
//                                   &IEngineDomainHost::StructureBeginList);
//   }
//   ODeclareMessage<OEngineDomainManagerSetCalcPlan, &HandleSetCalcPlan,
//                   &KeepUntilStructureBegins>();
//
// The engine is reached through the interface of the caller's layer (the scheduler's engine, the
// domains' host), each of which names its structure lists.
//
// Thread-safety: the handler's thread; the lists are the engine's. Header only.
#pragma once

#include "core/threadkind.h"
#include "engine/messages/queues/queue.h"

namespace kestrix {

// True when the message was kept in `engine`'s `list` (see the header comment).
template <class Engine>
bool KeptForStructureUpdate(const OMessageBody& body, Engine* engine,
                            OThreadMessageList& (Engine::*list)()) {
  if (!engine || !IsCurrentThreadKind(KAudioIdle))
    return false;
  (engine->*list)().Add(body);
  return true;
}

} // namespace kestrix
