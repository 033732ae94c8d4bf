// Raw memory moves: copying, filling and comparing bytes, touching pages before time-critical use
// and making written code visible to instruction fetch.
//
//   MemMove(source, destination, count);   // the ranges may overlap
//
// Thread-safety: any thread; the functions work on the caller's memory only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix {

// Reads one byte of every page from the address's page to the page of the last byte, so that the
// pages are mapped before time-critical use.
void TouchPages(const void* address, size_t size);
// Moves `count` bytes from source to destination; the ranges may overlap.
void MemMove(const void* source, void* destination, size_t count);
// Sets `count` bytes to zero.
void MemZero(void* buffer, size_t count);
// Sets `count` bytes to the value.
void MemSet(void* buffer, uint8_t value, size_t count);
// Compares `count` bytes as memcmp does.
int32_t MemCompare(const void* a, const void* b, size_t count);
// Makes code written to the range visible to instruction fetch.
void FlushInstructionCacheRange(void* address, size_t size);

} // namespace kestrix
