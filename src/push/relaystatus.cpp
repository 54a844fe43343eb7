#include "push/relaystatus.h"

#include "push/hostedrelay.h"

namespace vesk {

std::shared_ptr<RelayStatusRecorder> new_relay_status_recorder(std::string_view relay_url) {
    auto recorder = std::make_shared<RelayStatusRecorder>();
    if (Path path = relay_status_path(); !path.empty()) recorder->path = std::move(path);
    recorder->hosted = hosted_relay_base_for(relay_url).has_value();
    recorder->stale.store(recorder->path.has_value());
    return recorder;
}

}  // namespace vesk
