// The PowerShell queries; see powershell.h.
#include "service/powershell.h"

#include "base/base64.h"
#include "base/text.h"
#include "platform/tasksys.h"
#include "runtime/childcmd.h"
#include "service/schtasks.h"
#include "service/taskkind.h"

namespace vesk {

namespace {

constexpr std::string_view kPowerShellTimeoutText = "PowerShell did not finish within 30 s";
static_assert(kServiceToolTimeout == std::chrono::seconds(30));
constexpr std::string_view kRelayStateScript = "(Get-ScheduledTask -TaskName '{}').State";
constexpr std::string_view kRunningState = "running";

constexpr std::string_view kTaskScriptText = R"PS(
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
function Write-Utf8([IO.Stream]$stream, [string]$text) {
    $bytes = [Text.Encoding]::UTF8.GetBytes($text)
    $stream.Write($bytes, 0, $bytes.Length)
    $stream.Flush()
}
$invariant = [Globalization.CultureInfo]::InvariantCulture
try {
    $service = New-Object -ComObject Schedule.Service
    $service.Connect()
    $task = $null
    foreach ($t in $service.GetFolder('\').GetTasks(1)) {
        if ($t.Name -eq $env:VESK_TASK_NAME) { $task = $t }
    }
    if ($null -eq $task) { Write-Utf8 ([Console]::OpenStandardOutput()) '{"exists":false}'; exit 0 }
    $identity = [Security.Principal.WindowsIdentity]::GetCurrent()
    $elevated = ([Security.Principal.WindowsPrincipal]$identity).IsInRole(
        [Security.Principal.WindowsBuiltInRole]::Administrator)
    $owner = ''
    try { $owner = [string]$task.GetSecurityDescriptor(1) } catch { }
    $actions = @(foreach ($a in $task.Definition.Actions) {
        if ($a.Type -eq 0) { [pscustomobject]@{ command = [string]$a.Path; arguments = [string]$a.Arguments } }
    })
    $instances = @(foreach ($i in $task.GetInstances(0)) {
        [pscustomobject]@{ guid = [string]$i.InstanceGuid; pid = [int64]$i.EnginePID }
    })
    $json = [pscustomobject]@{
        exists = $true
        enabled = [bool]$task.Enabled
        actions = $actions
        instances = $instances
        last_run = $task.LastRunTime.ToString('yyyy-MM-dd HH:mm:ss', $invariant)
        last_result = [int64]$task.LastTaskResult
        owner = $owner
        elevated = [bool]$elevated
    } | ConvertTo-Json -Depth 4 -Compress
    Write-Utf8 ([Console]::OpenStandardOutput()) $json
} catch {
    Write-Utf8 ([Console]::OpenStandardError()) $_.Exception.Message
    exit 1
}
)PS";
static_assert(kTaskScriptText.size() == 1785);

constexpr std::string_view kProcessScriptText = R"PS(
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
function Write-Utf8([IO.Stream]$stream, [string]$text) {
    $bytes = [Text.Encoding]::UTF8.GetBytes($text)
    $stream.Write($bytes, 0, $bytes.Length)
    $stream.Flush()
}
$invariant = [Globalization.CultureInfo]::InvariantCulture
try {
    $paths = @($env:VESK_EXE_PATHS -split "`n" | Where-Object { $_ })
    $user = [Security.Principal.WindowsIdentity]::GetCurrent().User.Value
    $records = @(Get-CimInstance -ClassName Win32_Process |
        Where-Object { $_.ExecutablePath -and ($paths -contains $_.ExecutablePath) } |
        ForEach-Object {
            $owner = ''
            try { $owner = [string](Invoke-CimMethod -InputObject $_ -MethodName GetOwnerSid).Sid } catch { }
            $createdMs = $null
            $created = ''
            if ($_.CreationDate) {
                $createdMs = ([DateTimeOffset]$_.CreationDate.ToUniversalTime()).ToUnixTimeMilliseconds()
                $created = $_.CreationDate.ToString('yyyy-MM-dd HH:mm:ss', $invariant)
            }
            [pscustomobject]@{
                pid = [int64]$_.ProcessId
                created_ms = $createdMs
                created = $created
                path = [string]$_.ExecutablePath
                command_line = [string]$_.CommandLine
                owner = $owner
            }
        })
    $json = [pscustomobject]@{ user = $user; processes = $records } | ConvertTo-Json -Depth 4 -Compress
    Write-Utf8 ([Console]::OpenStandardOutput()) $json
} catch {
    Write-Utf8 ([Console]::OpenStandardError()) $_.Exception.Message
    exit 1
}
)PS";
static_assert(kProcessScriptText.size() == 1620);

std::vector<std::string> powershell_arguments(std::string mode, std::string command) {
    return {"-NoProfile", "-NonInteractive", std::move(mode), std::move(command)};
}

}  // namespace

const std::string_view kTaskScript = kTaskScriptText;
const std::string_view kProcessScript = kProcessScriptText;

std::string encode_powershell_command(std::string_view script) {
    return base64_encode(utf16le_encode(script));
}

Result<std::string> run_powershell(std::string_view script, std::string_view variable,
                                   std::string_view value) {
    auto output = TRY(run_system_tool(
        platform::kPowerShellTool,
        powershell_arguments("-EncodedCommand", encode_powershell_command(script)),
        std::string(kPowerShellTimeoutText), {{std::string(variable), std::string(value)}}));
    if (!output.status.success()) {
        return fail("PowerShell failed (" + exit_status_text(output.status) +
                    "): " + decode_child_output({output.err}, 0));
    }
    return std::move(output.out);
}

TaskQuery query_task_info(std::string_view name) {
    auto output = run_powershell(kTaskScript, kTaskNameVariable, name);
    if (!output) return output.release_error();
    return read_task_listing(*output);
}

Result<Processes> list_task_processes(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& path : paths) {
        if (!joined.empty()) joined += '\n';
        joined += path;
    }
    auto output = TRY(run_powershell(kProcessScript, kExePathsVariable, joined));
    return read_process_listing(output);
}

bool relay_task_running(std::chrono::nanoseconds limit) {
    auto powershell = platform::system_tool_path(platform::kPowerShellTool);
    if (!powershell) return false;
    std::string script(kRelayStateScript);
    script.replace(script.find("{}"), 2, kRelayTaskName);
    auto output = run_command_output(*powershell, powershell_arguments("-Command", script), limit);
    if (!output || !output->status.success()) return false;
    const std::string state = utf8_lossy(output->out);
    return ascii_iequal(unicode_trim(state), kRunningState);
}

}  // namespace vesk
