// glibc keeps freed memory for later use unless asked to give it back (malloc_trim); other C
// libraries have nothing to ask.
#include "platform/heap.h"

#if __has_include(<malloc.h>)
#include <malloc.h>  // also what says whether this is glibc
#endif

namespace vesk::platform {

void release_free_heap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace vesk::platform
