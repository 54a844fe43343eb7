// The thread attribute list of the extended startup information of CreateProcessW, for the
// Windows implementations of this folder only (the children of process_win32.cpp, the
// programs of a pseudo console in pty_win32.cpp).
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "base/result.h"

namespace vesk::platform {

// A list with room for one attribute, deleted when dropped. It stays where it was made: the
// system's list lives in this object's buffer.
class OneAttributeList {
public:
    OneAttributeList() = default;
    OneAttributeList(const OneAttributeList&) = delete;
    OneAttributeList& operator=(const OneAttributeList&) = delete;
    ~OneAttributeList();

    // Sets the list up, still empty; the system's error when it cannot. Called once.
    Result<LPPROC_THREAD_ATTRIBUTE_LIST> init();

private:
    std::vector<std::uint64_t> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace vesk::platform
