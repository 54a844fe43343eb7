// Running one layout command of the tavro desktop app for the phone (`/api/core/do` on both
// roads): `tavro-app do <method> --<param> <value>...`, checked against the whitelist of
// applayout.h first. Nothing is kept between calls. Only async code includes this header.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "async/async.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/process.h"

namespace vesk {

// The app's whole run: output, error output and exit together.
inline constexpr auto kAppCommandTimeout = std::chrono::seconds(15);

inline constexpr std::string_view kAppNotInstalled = "tavro-app is not installed on this host";
inline constexpr std::string_view kAppNoAnswer = "the Tavro app did not answer";

// The app's answer object, or a CoreError (coreclient.h): the texts of app_layout_arguments,
// then kAppNotInstalled (only once the arguments passed), the start failure of the app, then
// kAppNoAnswer when it runs past kAppCommandTimeout (it is killed), then the texts of
// app_answer_from_output. Output past the runtime's cap fails as kAppOutputNoAnswer.
// The app's standard input is the gateway's; abandoning the call kills the app.
awaitable<Result<Json>> app_layout_command(Json command, Json args);

// The desktop app as the gateway runs it (here and for `tavro-app ls`): `app` with `args`, the
// gateway's own standard input, standard output piped, standard error as `stderr_mode`, and
// killed and reaped when its caller stops waiting.
platform::ChildOptions tavro_app_child(std::string app, std::vector<std::string> args, platform::Stdio stderr_mode);

}  // namespace vesk
