// The state file of the current configuration folder, read and changed as a command would.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/cmdsettings.h"
#include "state/state.h"

namespace vesk::support {

// Stores the settings through the store's own update.
inline void store_settings(const std::vector<std::pair<std::string, Json>>& values) {
    auto store = open_state();
    ASSERT_TRUE(store.ok()) << store.error().text();
    ASSERT_TRUE(update_settings(*store, values).ok());
}

// The whole state document as the store reads it now.
inline Json state_document() {
    auto store = open_state();
    EXPECT_TRUE(store.ok());
    return store->data();
}

}  // namespace vesk::support
