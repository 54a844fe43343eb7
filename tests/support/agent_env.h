// A scope in which the agents' folders are found only under a given home: HOME set to it and
// every variable that moves an agent's home unset, all put back when the scope ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace vesk::support {

class AgentHomeScope {
public:
    explicit AgentHomeScope(const std::string& home) {
        vars_.push_back(std::make_unique<ScopedEnv>("HOME", home));
        for (const char* name : {"VESK_CLAUDE_HOME", "VESK_CODEX_HOME", "VESK_OPENCODE_HOME", "XDG_CONFIG_HOME",
                                 "VESK_KIRO_HOME", "VESK_AGY_HOME", "VESK_PI_HOME", "PI_CODING_AGENT_DIR",
                                 "VESK_KIMI_HOME", "KIMI_CODE_HOME", "VESK_QODER_HOME", "QODER_CONFIG_DIR",
                                 "VESK_QWEN_HOME", "VESK_MINIMAX_HOME", "MINIMAX_DATA_DIR", "MAVIS_DATA_DIR",
                                 "VESK_DSH_HOME", "DSH_HOME"})
            vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }

private:
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace vesk::support
