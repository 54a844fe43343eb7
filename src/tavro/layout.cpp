#include "tavro/layout.h"

#include <vector>

#include "base/pytext.h"
#include "base/text.h"
#include "platform/env.h"
#include "state/paths.h"
#include "state/platform_fs.h"

namespace vesk {

namespace {

// The source's bytes; empty when it cannot be read as a regular file of sensible size.
// tavro's own configuration: links followed; unreadable or oversized reads as empty.
std::string read_source(const Path& path) {
    auto bytes = platform::read_user_file(path, kTavroConfigMaxBytes);
    return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

Path tavro_config_source_path() {
    auto configured = platform::get_env(std::string(kTavroConfigEnv).c_str());
    if (configured && !configured->empty()) return utf8_path(*configured);
    return config_dir() / "tavro" / "config.toml";
}

Result<std::optional<std::pair<std::string, std::string>>> tavro_phone_layout_env(
    bool enabled, const Path& state_dir) {
    using Answer = std::optional<std::pair<std::string, std::string>>;
    if (!enabled) return Answer();
    std::string source = read_source(tavro_config_source_path());
    if (auto fault = utf8_validate(source)) return Error(fault->text(), ErrorKind::InvalidData);
    std::string output = single_column_config_text(source);
    if (!single_column_config_valid(output)) return Answer();

    TRY(ensure_private_dir(state_dir));
    auto temp = TRY(mkstemp(state_dir, kSingleColumnTempPrefix, ""));
    const Path target = state_dir / std::string(kSingleColumnFileName);
    auto written = [&]() -> Result<void> {
        TRY(set_private_acl(temp.file, kSingleColumnFileMode));
        TRY(platform::write_all(temp.file, output));
        temp.file.close();
        return replace_file(temp.path, target);
    }();
    if (!written) {
        temp.file.close();
        auto removed = platform::remove_file(temp.path);
        (void)removed;
        return Answer();
    }
    return Answer(std::pair<std::string, std::string>(std::string(kTavroConfigEnv), path_utf8(target)));
}

}  // namespace vesk
