// Values handed to a function when their thread ends, through a pthread key.
#include "platform/threadexit.h"

namespace kestrix::platform {

ThreadExitValue::ThreadExitValue(void (*atExit)(void* value))
    : mValid(pthread_key_create(&mKey, atExit) == 0) {}

ThreadExitValue::~ThreadExitValue() {
  if (mValid)
    pthread_key_delete(mKey);
}

void ThreadExitValue::Set(void* value) {
  if (mValid)
    pthread_setspecific(mKey, value);
}

void* ThreadExitValue::Get() const {
  return mValid ? pthread_getspecific(mKey) : nullptr;
}

} // namespace kestrix::platform
