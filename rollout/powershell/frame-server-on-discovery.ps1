# Configuration Manager, discovery script of a script setting: is the
# Media Foundation Frame Server on, no EnableFrameServerMode in any
# registry view? Prints one line, which the compliance rule judges; exits 0
# either way, as any other status is a failed discovery there. Changes
# nothing.
$Wanted = 'on'
$Task = 'discovery'

# From here on, every script of this folder is the same, line for line.

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'
# Progress records would reach standard error, which a console may take
# for a failure.
$ProgressPreference = 'SilentlyContinue'

$PlatformPath = 'SOFTWARE\Microsoft\Windows Media Foundation\Platform'
$ValueName = 'EnableFrameServerMode'

# Each view is opened by name, never through this host's own: a 32-bit
# PowerShell, which Intune starts by default, would otherwise see only the
# 32-bit view. 32-bit Windows has one view; the host cannot tell which
# Windows it runs on from its own bitness.
function Get-Views {
    if ([Environment]::Is64BitOperatingSystem) {
        return @(
            @{ Name = '64-bit view'; View = [Microsoft.Win32.RegistryView]::Registry64 },
            @{ Name = '32-bit view'; View = [Microsoft.Win32.RegistryView]::Registry32 })
    }
    return @(@{ Name = 'one view (32-bit Windows)'; View = [Microsoft.Win32.RegistryView]::Registry32 })
}

function Open-View($View) {
    return [Microsoft.Win32.RegistryKey]::OpenBaseKey([Microsoft.Win32.RegistryHive]::LocalMachine, $View)
}

# One view's state, named as frame-server.cmd names it: 0, absent, other
# (a value of another type or number), no-key or unreadable. A key that is
# there but may not be read is never taken for a missing one, nor is a
# missing one under a parent that may not be read: frame-server.cmd cannot
# tell the two apart there, and both name a machine alike. Without the
# parent, as on Server Core and the N editions, there is no key.
function Read-ViewState($View) {
    $base = Open-View $View
    try {
        try {
            $key = $base.OpenSubKey($PlatformPath, $false)
            if ($null -eq $key) {
                $parent = $base.OpenSubKey('SOFTWARE\Microsoft\Windows Media Foundation', $false)
                if ($null -ne $parent) {
                    $parent.Close()
                }
                return 'no-key'
            }
        } catch [System.Security.SecurityException], [System.UnauthorizedAccessException] {
            return 'unreadable'
        }
        try {
            if (@($key.GetValueNames()) -notcontains $ValueName) {
                return 'absent'
            }
            $kind = $key.GetValueKind($ValueName)
            $data = $key.GetValue($ValueName, $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
        } catch [System.Security.SecurityException], [System.UnauthorizedAccessException] {
            return 'unreadable'
        } finally {
            $key.Close()
        }
        # The type first: PowerShell would take the text "0" for the number.
        if ($kind -eq [Microsoft.Win32.RegistryValueKind]::DWord -and $data -is [int] -and $data -eq 0) {
            return '0'
        }
        return 'other'
    } finally {
        $base.Close()
    }
}

function Read-AllViews {
    foreach ($view in Get-Views) {
        [pscustomobject]@{ Name = $view.Name; View = $view.View; State = (Read-ViewState $view.View) }
    }
}

function Test-AsWanted($State) {
    if ($Wanted -eq 'off') {
        return $State -eq '0'
    }
    return ($State -eq 'absent') -or ($State -eq 'no-key')
}

function Test-AllAsWanted($Views) {
    return @($Views | Where-Object { -not (Test-AsWanted $_.State) }).Count -eq 0
}

function Test-AnyUnreadable($Views) {
    return @($Views | Where-Object { $_.State -eq 'unreadable' }).Count -gt 0
}

function Format-Views($Views) {
    return (@($Views | ForEach-Object { "$($_.Name) $($_.State)" }) -join ', ')
}

# Brings one view to the state wanted: off creates the key where it is
# missing and writes a DWORD 0 over whatever is there; on deletes the value.
# Returns whether the registry refused it.
function Set-ViewState($View) {
    $base = Open-View $View
    try {
        if ($Wanted -eq 'off') {
            $key = $base.CreateSubKey($PlatformPath, [Microsoft.Win32.RegistryKeyPermissionCheck]::ReadWriteSubTree)
            try {
                $key.SetValue($ValueName, 0, [Microsoft.Win32.RegistryValueKind]::DWord)
            } finally {
                $key.Close()
            }
        } else {
            $key = $base.OpenSubKey($PlatformPath, $true)
            if ($null -ne $key) {
                try {
                    $key.DeleteValue($ValueName, $false)
                } finally {
                    $key.Close()
                }
            }
        }
        return $false
    } catch [System.Security.SecurityException], [System.UnauthorizedAccessException] {
        return $true
    } finally {
        $base.Close()
    }
}

# What Intune and Configuration Manager show of a run: its one line, and
# its exit status.
function New-Outcome($Line, $Status) {
    return [pscustomobject]@{ Line = $Line; Status = $Status }
}

function Invoke-Task {
    $before = @(Read-AllViews)
    $asWanted = Test-AllAsWanted $before
    if ($Task -ne 'remediate') {
        if ($asWanted) {
            return (New-Outcome "Compliant: the Frame Server is $Wanted in every registry view" 0)
        }
        # An application's detection: any output is "installed", so a
        # machine that is not is told by silence; a view that cannot be read
        # makes the answer unknown, which only a status but 0 says.
        if ($Task -eq 'installed') {
            if (Test-AnyUnreadable $before) {
                return (New-Outcome "Failed: a registry view could not be read: $(Format-Views $before)" 1)
            }
            return (New-Outcome $null 0)
        }
        # Intune takes any status but 1 for "no issue"; Configuration
        # Manager takes any status but 0 for a failed discovery, and judges
        # the line alone.
        $status = 0
        if ($Task -eq 'detect') {
            $status = 1
        }
        return (New-Outcome "Not compliant: the Frame Server is not $Wanted in every registry view: $(Format-Views $before)" $status)
    }
    if ($asWanted) {
        return (New-Outcome "Nothing to change: the Frame Server is already $Wanted in every registry view" 0)
    }
    $refused = @()
    foreach ($view in $before) {
        if (-not (Test-AsWanted $view.State)) {
            if (Set-ViewState $view.View) {
                $refused += $view.Name
            }
        }
    }
    # What counts is what the registry says afterwards.
    $after = @(Read-AllViews)
    if (Test-AllAsWanted $after) {
        return (New-Outcome "Changed: the Frame Server is now $Wanted in every registry view (before: $(Format-Views $before)); restart Windows for it to take effect" 0)
    }
    if ($refused.Count -gt 0) {
        return (New-Outcome "Failed: no right to change the $($refused -join ' and ') (run as SYSTEM or an elevated administrator): $(Format-Views $after)" 1)
    }
    return (New-Outcome "Failed: the Frame Server is not $Wanted in every registry view: $(Format-Views $after)" 1)
}

try {
    $outcome = Invoke-Task
} catch {
    $why = ($_.Exception.Message -replace '\s+', ' ').Trim()
    $outcome = New-Outcome "Failed: the registry could not be read or changed: $why" 1
}
if ($null -ne $outcome.Line) {
    Write-Output $outcome.Line
}
# A failed remediation also throws its line. The error stream is what
# Intune keeps of a remediation and what Configuration Manager reports as
# its failure; a throw needs no method call, which Constrained Language Mode
# would refuse; and under -File an uncaught throw ends the script with
# status 1, in Windows PowerShell 5.1 and in PowerShell 7 alike.
if ($Task -eq 'remediate' -and $outcome.Status -ne 0) {
    throw $outcome.Line
}
exit $outcome.Status
