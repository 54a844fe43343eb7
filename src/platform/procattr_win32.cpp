// The thread attribute list of CreateProcessW's extended startup information.
#include "platform/procattr_win32.h"

#include "platform/widetext_win32.h"

namespace vesk::platform {

OneAttributeList::~OneAttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
}

Result<LPPROC_THREAD_ATTRIBUTE_LIST> OneAttributeList::init() {
    SIZE_T list_bytes = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_bytes);
    buffer_.assign((list_bytes + 7) / 8 + 1, 0);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_bytes)) return last_windows_error();
    list_ = list;
    return list;
}

}  // namespace vesk::platform
