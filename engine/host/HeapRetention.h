#pragma once

namespace tess
{

// Bounds what glibc's allocator keeps of freed memory: a few arenas instead of eight per core
// (every session thread would otherwise fill one of its own), blocks from 1 MiB up (unpacking
// buffers, large frames) from their own mappings that go back when freed, and a fixed trim
// threshold (glibc otherwise raises both after the first large block is freed, and freed
// buffers of up to 32 MiB then stay in the arenas). Before any thread starts; nothing under the
// sanitizers, whose allocator is their own.
void BoundHeapRetention();

// Hands freed pages of glibc's arenas back to the system. Nothing under the sanitizers: glibc's
// allocator is not the one in use there, and its trim would walk arenas never set up.
void TrimHeap();

} // namespace tess
