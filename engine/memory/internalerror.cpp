// Writes each place's first internal-error line to the installed log sink, and counts the rest.
//
// Every place that has logged is pushed once onto a lock-free list (the thread that wrote its
// first line pushes it), so that the report can walk the places without a lock; places are static
// and never leave the list.
#include "engine/memory/internalerror.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "core/log.h"

namespace kestrix {
namespace {

std::atomic<TLogOnce*> gPlaces{nullptr};
std::atomic<uint64_t> gDropped{0};

} // namespace

void TLogOnce::Log(const char* format, ...) {
  if (mLogged.exchange(true)) {
    mDropped.fetch_add(1);
    gDropped.fetch_add(1);
    return;
  }
  mFormat = format;
  mNext = gPlaces.load();
  while (!gPlaces.compare_exchange_weak(mNext, this)) {
  }
  char text[2000];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  LogToInstalledSink("Internal Error", text);
}

uint64_t TLogOnce::SDroppedCount() {
  return gDropped.load();
}

int32_t TLogOnce::SReportDropped() {
  int32_t places = 0;
  for (TLogOnce* place = gPlaces.load(); place; place = place->mNext) {
    const uint64_t dropped = place->mDropped.load();
    const uint64_t reported = place->mReported.exchange(dropped);
    if (dropped == reported)
      continue;
    LogToInstalledSinkF("Internal Error", "%" PRIu64 " more lines dropped like: %s",
                        dropped - reported, place->mFormat);
    ++places;
  }
  return places;
}

void TLogOnce::SRearmAll() {
  // Each place leaves the list: its next first line pushes it again.
  TLogOnce* place = gPlaces.exchange(nullptr);
  while (place) {
    TLogOnce* const next = place->mNext;
    place->mNext = nullptr;
    place->mDropped.store(0);
    place->mReported.store(0);
    place->mLogged.store(false);
    place = next;
  }
}

} // namespace kestrix
