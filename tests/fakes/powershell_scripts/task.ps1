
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
