// The C runtime's heap on Windows sits on the process heap, which gives back what it can when
// compacted.
#include "platform/heap.h"

#include <windows.h>

namespace vesk::platform {

void release_free_heap() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace vesk::platform
