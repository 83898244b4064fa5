@echo off
rem Brings the Media Foundation Frame Server to the state asked for, and
rem changes nothing where it is so already, so that a deployment tool can
rem run this on every pass; or only tells whether it is so:
rem
rem   frame-server.cmd off          EnableFrameServerMode 0 in every registry view
rem   frame-server.cmd on           no EnableFrameServerMode in any registry view
rem   frame-server.cmd check off|on changes nothing, logs nothing
rem
rem Exit status: 0 nothing to change; 3010 changed, restart Windows;
rem 1 failed; 2 usage. check: 0 as asked, 1 not. One line per run but a
rem check goes to %SystemRoot%\Torvane\rollout.log.
rem
rem Written for cmd alone, so that no PowerShell execution policy stands in
rem its way. Kept to what Wine's cmd and Windows' cmd both get right: no
rem pipes, no call of another script, no delayed expansion, no blocks in
rem parentheses (a path may hold them); subroutines hand back variables,
rem never an errorlevel.
setlocal EnableExtensions DisableDelayedExpansion

set "checking="
set "asked=%~1"
set "extra=%~2"
if /i not "%~1"=="check" goto read_wanted
set "checking=yes"
set "asked=%~2"
set "extra=%~3"
:read_wanted
set "wanted="
if /i "%asked%"=="off" set "wanted=off"
if /i "%asked%"=="on" set "wanted=on"
if defined extra set "wanted="
if not defined wanted goto usage

rem Every program is named by its full path from SystemRoot: cmd looks in
rem the current folder first, and this runs as SYSTEM. Without SystemRoot
rem there is nothing to name them from, and no place for the log.
if not defined SystemRoot goto no_system_root
set "key=HKLM\SOFTWARE\Microsoft\Windows Media Foundation\Platform"
set "parent=HKLM\SOFTWARE\Microsoft\Windows Media Foundation"
set "grandparent=HKLM\SOFTWARE\Microsoft"
set "value=EnableFrameServerMode"
set "reg=%SystemRoot%\System32\reg.exe"

rem A 32-bit cmd on 64-bit Windows also says x86, but names the machine's
rem own architecture in PROCESSOR_ARCHITEW6432.
set "one_view="
if /i "%PROCESSOR_ARCHITECTURE%"=="x86" if not defined PROCESSOR_ARCHITEW6432 set "one_view=yes"

call :read_views
set "before=%views%"
set "before_log=%views_log%"
echo frame-server: before: %before%

call :judge
if defined checking goto checked
if not "%as_wanted%"=="yes" goto change
echo frame-server: no change: the Frame Server is already %wanted%
set "status=0"
goto finish

:checked
if "%as_wanted%"=="yes" exit /b 0
exit /b 1

:change
call :read_release

rem Where an "e" failed in the 32-bit view, only that view still has the
rem value; a second "e" would stop at the 64-bit view, so reg finishes it.
rem Where torvane.exe would refuse the system, it runs instead, and says why.
set "finish_with_reg="
if not defined release_ok goto find_torvane
if "%wanted%"=="on" if not defined one_view if "%state64%"=="absent" set "finish_with_reg=yes"
if "%wanted%"=="on" if not defined one_view if "%state64%"=="no-key" set "finish_with_reg=yes"
if "%state32%"=="absent" set "finish_with_reg="
if "%state32%"=="no-key" set "finish_with_reg="
if "%state32%"=="unreadable" set "finish_with_reg="
if not defined finish_with_reg goto find_torvane
echo frame-server: only the 32-bit view still has %value%: deleting it there with reg
%reg% delete "%key%" /v %value% /reg:32 /f >nul 2>&1
goto changed

:find_torvane

rem One torvane.exe, never a choice: a second one, added beside the
rem wrapper, would otherwise be run as SYSTEM while every listed file
rem still matches its digest.
set "beside=%~dp0torvane.exe"
for %%p in ("%~dp0..") do set "above=%%~fp\torvane.exe"
if exist "%beside%" if exist "%above%" goto two_torvanes
set "torvane=%beside%"
if exist "%torvane%" goto run_torvane
set "torvane=%above%"
if exist "%torvane%" goto run_torvane
echo frame-server: torvane.exe not found: looked for "%beside%" and "%above%"
set "status=1"
goto finish
:two_torvanes
echo frame-server: two torvane.exe, "%beside%" and "%above%": nothing was run
set "status=1"
goto finish

:run_torvane
set "letter=d"
if "%wanted%"=="on" set "letter=e"
"%torvane%" %letter%

rem A "d" stops at the first view without a Platform key and never tries
rem a view after it: reg finishes them, creating the key where it is missing.
set "key_missing="
if "%state64%"=="no-key" set "key_missing=yes"
if "%state32%"=="no-key" set "key_missing=yes"
if "%wanted%"=="off" if defined key_missing if defined release_ok call :finish_off

rem What counts is what the registry says afterwards: on 32-bit Windows
rem torvane.exe ends with status 1 after changing the one view, and an "e"
rem where only the 64-bit view had the value ends so too, with both done.
:changed
call :read_views
call :judge
echo frame-server: after: %views%
if not "%as_wanted%"=="yes" goto failed
echo frame-server: changed: restart Windows
set "status=3010"
goto finish
:failed
echo frame-server: failed: the Frame Server is not %wanted% in every view
set "status=1"

:finish
call :write_log
exit /b %status%

:no_system_root
echo frame-server: SystemRoot is not set, so reg.exe and the log cannot be found: nothing was done
exit /b 1

:usage
echo usage: frame-server.cmd off^|on
echo        frame-server.cmd check off^|on
echo   off    turn the Media Foundation Frame Server off: EnableFrameServerMode 0 in every registry view
echo   on     turn it on: no EnableFrameServerMode in any registry view
echo   check  change nothing, log nothing: exit 0 when it is off (or on) in every view, 1 when not
echo exit status: 0 nothing to change, 3010 changed (restart Windows), 1 failed, 2 usage
exit /b 2

rem The log lives in a folder of %SystemRoot%, where only SYSTEM,
rem TrustedInstaller and administrators may make one, and the folder's DACL
rem gives only SYSTEM and Administrators any access. A folder that is a
rem link, or whose DACL is any other (as one made by anyone but this script
rem has), is never written to; what tells them apart is the link
rem attribute and the SIDs in the DACL, never a name or a message, which
rem depend on the language of Windows.
:write_log
set "log_dir=%SystemRoot%\Torvane"
set "log=%SystemRoot%\Torvane\rollout.log"
rem Named for this run, so that a run at the same time keeps its own.
set "stamp=%time: =0%"
for /f "tokens=1-4 delims=:.," %%a in ("%stamp%") do set "stamp=%%a%%b%%c%%d"
set "acl_file=%SystemRoot%\Torvane.%stamp%.%random%.acl"
set "icacls=%SystemRoot%\System32\icacls.exe"
set "attributes="
for %%d in ("%log_dir%") do set "attributes=%%~ad"
if not defined attributes goto make_log_dir
if not "%attributes:l=%"=="%attributes%" goto log_dir_is_link
goto check_log_dir
:make_log_dir
mkdir "%log_dir%" >nul 2>&1
if errorlevel 1 goto log_not_written
"%icacls%" "%log_dir%" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F >nul 2>&1
:check_log_dir
call :read_log_dir_dacl
if not defined dacl goto log_not_written
rem A NULL DACL (NO_ACCESS_CONTROL, protected or not) has no entry at
rem all, and lets everyone in.
if not "%dacl:NO_ACCESS_CONTROL=%"=="%dacl%" goto log_dir_not_own
rem No entry but the two: an inherited one, as a folder made by anyone
rem else has, carries the ID flag, and so is another.
set "others=%dacl:(A;OICI;FA;;;SY)=%"
set "others=%others:(A;OICI;FA;;;BA)=%"
if not "%others:(=%"=="%others%" goto log_dir_not_own
set "attributes="
for %%f in ("%log%") do set "attributes=%%~af"
if not defined attributes goto append
if not "%attributes:l=%"=="%attributes%" goto log_is_link
:append
rem Whether the line arrived shows in the log's size: Wine's cmd runs the
rem command after || even when the one before it succeeded.
call :log_size
set "size_before=%size%"
call :append_to_log 2>nul
call :log_size
if "%size%"=="%size_before%" goto log_not_written
goto :eof
:log_dir_is_link
echo frame-server: the log folder "%log_dir%" is a link: nothing was written to it
goto :eof
:log_dir_not_own
echo frame-server: the log folder "%log_dir%" was not made by this script, as others than SYSTEM and Administrators may have access to it: nothing was written to it
goto :eof
:log_is_link
echo frame-server: the log "%log%" is a link: nothing was written to it
goto :eof
:log_not_written
echo frame-server: could not write the log "%log%": that takes SYSTEM or an elevated administrator
goto :eof

rem Sets dacl to the SDDL of the log folder's DACL, or to nothing. icacls
rem names the folder as it is given, so it is given from its parent. The
rem file it writes is UTF-16: type reads it where it starts with a byte
rem order mark, find where it does not.
:read_log_dir_dacl
set "dacl="
del /f /q "%acl_file%" >nul 2>&1
pushd "%SystemRoot%"
"%icacls%" Torvane /save "%acl_file%" >nul 2>&1
popd
for /f "usebackq tokens=1,* delims=:" %%a in (`type "%acl_file%" 2^>nul`) do if "%%a"=="D" set "dacl=D:%%b"
if defined dacl goto read_log_dir_dacl_done
for /f "usebackq tokens=1,* delims=:" %%a in (`%SystemRoot%\System32\find.exe "D:" "%acl_file%" 2^>nul`) do if "%%a"=="D" set "dacl=D:%%b"
:read_log_dir_dacl_done
del /f /q "%acl_file%" >nul 2>&1
goto :eof

rem The redirection is written first: after the text, the digits of the
rem exit status would be taken for a handle number. The computer's name,
rem the date and the time are quoted: a name may hold & ^ % ( ), and a
rem date or time format any literal text, which cmd would take for
rem commands. A computer's name cannot hold a quote. The date and time are
rem the machine's own, in its own form: cmd has no other. The time zone is
rem named by its key, which does not depend on the language of Windows.
:append_to_log
set "zone=unknown"
for /f "tokens=2,*" %%a in ('%reg% query "HKLM\SYSTEM\CurrentControlSet\Control\TimeZoneInformation" /v TimeZoneKeyName 2^>nul') do if /i "%%a"=="REG_SZ" set "zone=%%b"
set "now=%time%"
if "%now:~0,1%"==" " set "now=0%now:~1%"
>>"%log%" echo host "%COMPUTERNAME%" frame-server %wanted% before %before_log% after %views_log% exit %status% zone "%zone%" time "%date% %now%"
goto :eof

:log_size
set "size="
for %%f in ("%log%") do set "size=%%~zf"
goto :eof

rem Sets state64 and state32 (0, absent, other, no-key or unreadable), and
rem views and views_log, which name them for the output and the log.
:read_views
set "state64="
set "state32="
call :read_view 32
set "state32=%state%"
if defined one_view goto one_view
call :read_view 64
set "state64=%state%"
set "views=64-bit view %state64%, 32-bit view %state32%"
set "views_log=64-bit=%state64% 32-bit=%state32%"
goto :eof
:one_view
set "views=one view (32-bit Windows) %state32%"
set "views_log=one-view=%state32%"
goto :eof

rem Sets state for the view given. Wine's reg prints its errors on standard
rem output, so only a line naming the value counts.
:read_view
set "state=no-key"
set "data="
%reg% query "%key%" /reg:%1 >nul 2>&1
if errorlevel 1 goto read_parent
set "state=absent"
for /f "tokens=1-3" %%a in ('%reg% query "%key%" /v %value% /reg:%1 2^>nul') do if /i "%%a"=="%value%" set "data=%%b %%c"
if not defined data goto :eof
set "state=other"
if /i "%data%"=="REG_DWORD 0x0" set "state=0"
goto :eof
rem reg fails alike for a key that is missing and for one it may not read;
rem only its message tells them apart, in the language of Windows. So a key
rem is there where the key above it lists it, as reg names both in the
rem view's own terms (in the 32-bit view, under WOW6432Node). A key that is
rem there may hold the value, so it never counts as the Frame Server being
rem on; nor does one under a parent that cannot be read, as whether it is
rem there cannot be told. Without the parent, as on Server Core and the N
rem editions, there is no key.
:read_parent
%reg% query "%parent%" /reg:%1 >nul 2>&1
if errorlevel 1 goto read_grandparent
for /f "delims=" %%k in ('%reg% query "%parent%" /reg:%1 2^>nul') do if /i "%%~nxk"=="Platform" set "state=unreadable"
goto :eof
:read_grandparent
set "state=unreadable"
%reg% query "%grandparent%" /reg:%1 >nul 2>&1
if errorlevel 1 goto :eof
set "state=no-key"
for /f "delims=" %%k in ('%reg% query "%grandparent%" /reg:%1 2^>nul') do if /i "%%~nxk"=="Windows Media Foundation" set "state=unreadable"
goto :eof

rem Sets EnableFrameServerMode to 0 with reg in each view that torvane.exe
rem left otherwise, but one that cannot be read.
:finish_off
call :read_views
if not defined one_view if not "%state64%"=="0" if not "%state64%"=="unreadable" call :add_value 64
if not "%state32%"=="0" if not "%state32%"=="unreadable" call :add_value 32
goto :eof
:add_value
set "in_view=the %1-bit view"
if defined one_view set "in_view=the one view"
echo frame-server: a Platform key was missing: setting %value% to 0 with reg in %in_view%
%reg% add "%key%" /v %value% /t REG_DWORD /d 0 /f /reg:%1 >nul 2>&1
goto :eof

rem Sets release_ok to yes where torvane.exe would go on to the registry:
rem ProductName holds "Windows 10" and ReleaseId is 1607 or later, read as
rem it reads them, in its own 32-bit view. What finishes its work with reg
rem must not change a system that it refuses, such as Windows Server.
:read_release
set "release_ok="
set "product="
set "release="
set "version_key=HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion"
for /f "tokens=2,*" %%a in ('%reg% query "%version_key%" /v ProductName /reg:32 2^>nul') do if /i "%%a"=="REG_SZ" set "product=%%b"
for /f "tokens=2,*" %%a in ('%reg% query "%version_key%" /v ReleaseId /reg:32 2^>nul') do if /i "%%a"=="REG_SZ" set "release=%%b"
if not defined product goto :eof
if "%product:Windows 10=%"=="%product%" goto :eof
if not defined release goto :eof
set "not_digits="
for /f "delims=0123456789" %%d in ("%release%") do set "not_digits=%%d"
if defined not_digits goto :eof
if "%release:~0,1%"=="0" goto :eof
if %release% GEQ 1607 set "release_ok=yes"
goto :eof

rem Sets as_wanted to yes when every view is as wanted.
:judge
set "as_wanted=yes"
call :judge_view %state32%
if not defined one_view call :judge_view %state64%
goto :eof
:judge_view
if "%wanted%"=="off" if not "%1"=="0" set "as_wanted=no"
if "%wanted%"=="on" if not "%1"=="absent" if not "%1"=="no-key" set "as_wanted=no"
goto :eof
