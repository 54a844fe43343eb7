// The process's heap.
#pragma once

namespace vesk::platform {

// Gives the pages the heap holds free back to the system, in every arena; memory in use stays.
// Takes a moment on a large heap, and the allocator's locks meanwhile: for the blocking pool,
// after a burst of work has freed much.
void release_free_heap();

}  // namespace vesk::platform
