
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
