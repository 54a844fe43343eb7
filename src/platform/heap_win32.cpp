// On Windows the C runtime's malloc draws from a heap of the system's (msvcrt's own heap; the
// UCRT's is the process heap), which keeps freed blocks for later use. _heapmin() has the C
// runtime compact its heap; HeapCompact does the same for the process's default heap: the
// free blocks are joined and the whole free pages among them decommitted. Memory in use stays;
// a heap that another thread holds locked is waited for. The other heaps of the process
// (GetProcessHeaps) are left alone: a library may have made one without serialization, and
// compacting it under its owner's feet would not be safe.
#include "platform/heap.h"

#include <windows.h>
#include <malloc.h>

namespace vesk::platform {

void release_free_heap() {
    (void)::_heapmin();
    (void)::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace vesk::platform
