// The host-buffer processors' registry and what the engine root keeps of the current structure.
#include "engine/enginestructure.h"

#include <utility>

#include "engine/memory/liveobjects.h"

namespace kestrix {

// Holds the structure the audio side works with now: Take and TakeValues replace its parts from an
// update, and later calls go on to whichever processors are set. Processors enter the live-object
// table when constructed and leave it when destroyed, which is what a message's address is checked
// against. Release has to be called before the end, because no destructor gives the call lists'
// references back.
OHostBufferProcessor::OHostBufferProcessor() {
  static_cast<void>(OLiveObjects::SAdd(OLiveObjects::EKind::KHostBufferProcessor, this));
}

OHostBufferProcessor::~OHostBufferProcessor() {
  OLiveObjects::SRemove(OLiveObjects::EKind::KHostBufferProcessor, this);
}

IEngineCallList* TEngineStructure::SCallListOf(OHandleObject* object) {
  return dynamic_cast<IEngineCallList*>(object);
}

void TEngineStructure::Take(const TEngineStructureUpdate& update) {
  ExchangeReference(mResetCallList, update.resetCallList);
  // The old listener goes back to the caller through the same slot. Without a slot the current
  // listener stays, whereas a null processor or call list in the update replaces the current one.
  if (update.sampleRateListener)
    mSampleRateListener = static_cast<ISampleRateListener*>(
        update.sampleRateListener->Exchange(static_cast<void*>(mSampleRateListener)));
  ExchangeReference(mMaxBufferSizeCallList, update.maxBufferSizeCallList);
  mInputProcessor = update.inputProcessor;
  mOutputProcessor = update.outputProcessor;
}

void TEngineStructure::TakeValues(const TEngineStructureUpdate& update) {
  mSong = update.song;
  mUserValue = update.userValue;
}

void TEngineStructure::Release() {
  ExchangeReference(mResetCallList, nullptr);
  ExchangeReference(mMaxBufferSizeCallList, nullptr);
}

void TEngineStructure::ConfigureProcessors(const OInputBlock& block) {
  if (mInputProcessor)
    mInputProcessor->Configure(block);
  if (mOutputProcessor)
    mOutputProcessor->Configure(block);
}

void TEngineStructure::SetHostBuffers(OHostChannels inputs, OHostChannels outputs, int32_t offset,
                                      bool contiguous) {
  if (mInputProcessor)
    mInputProcessor->SetHostBuffers(inputs, offset, contiguous);
  if (mOutputProcessor)
    mOutputProcessor->SetHostBuffers(outputs, offset, contiguous);
}

} // namespace kestrix
