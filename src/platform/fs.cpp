// What the owned file handle does the same on every system; closing it is the system's.
#include "platform/fs.h"

namespace vesk::platform {

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

File::~File() { close(); }

}  // namespace vesk::platform
