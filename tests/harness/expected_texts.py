"""The texts the tables expect, written out here on their own so that a
slip in a program's constants shows up as a difference: torvane.exe's, then
the desired-state wrapper's. Each line feed arrives as CR LF."""

# torvane.exe
USAGE = ("\nError: Incorrect input parameters.\n\nUsage:\n\n"
         "d - Disable Frame Server\ne - Enable Frame Server\n")
NOT_ADMIN = "\nError: Run this utility as administrtor\n"
TURNED_ON = "\nFrame Server is turned on!\n\nRestart Windows!!!\n"
TURNED_OFF = "\nFrame Server is turned off!\n\nRestart Windows!!!\n"
OPEN_64 = ("\nError: Cannot open Registry key: "
           "HKLM\\SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform\n")
OPEN_32 = ("\nError: Cannot open Registry key: "
           "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform\n")
DELETE_64 = ("\nError: Cannot delete EnableFrameServerMode from  "
             "HKLM\\SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform\n")
DELETE_32 = ("\nError: Cannot delete EnableFrameServerMode from  "
             "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform\n")
NO_PRODUCT = "\nError: Cannot read Product Name value\n"
EMPTY_PRODUCT = "\nError: Cannot read Product Name value (Null)\n"
NOT_WINDOWS_10 = "\nError: This utility works only under Windows 10\n"
NO_RELEASE = "\nError: Cannot define the current version of  Windows 10\n"
NO_NUMBER = "\nError: No version number\n"
OPEN_VERSION = ("\nError: Cannot open  Registry key: "
                "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\n")


def too_old(number: int) -> str:
    return f"\nError: Version number must be more than 1607: {number}\n"


# rollout/frame-server.cmd
WRAPPER_USAGE = (
    "usage: frame-server.cmd off|on\n"
    "       frame-server.cmd check off|on\n"
    "  off    turn the Media Foundation Frame Server off: "
    "EnableFrameServerMode 0 in every registry view\n"
    "  on     turn it on: no EnableFrameServerMode in any registry view\n"
    "  check  change nothing, log nothing: exit 0 when it is off (or on) "
    "in every view, 1 when not\n"
    "exit status: 0 nothing to change, 3010 changed (restart Windows), "
    "1 failed, 2 usage\n")
BEFORE = "frame-server: before: {}\n"
AFTER = "frame-server: after: {}\n"
NO_CHANGE = "frame-server: no change: the Frame Server is already {}\n"
CHANGED = "frame-server: changed: restart Windows\n"
FAILED = "frame-server: failed: the Frame Server is not {} in every view\n"
FINISH_32 = ("frame-server: only the 32-bit view still has "
             "EnableFrameServerMode: deleting it there with reg\n")
FINISH_OFF = ("frame-server: a Platform key was missing: setting "
              "EnableFrameServerMode to 0 with reg in the {} view\n")
NOT_FOUND = ("frame-server: torvane.exe not found: looked for "
             '"{package}\\rollout\\torvane.exe" and "{package}\\torvane.exe"\n')
TWO_EXES = ('frame-server: two torvane.exe, "{package}\\rollout\\torvane.exe" and '
            '"{package}\\torvane.exe": nothing was run\n')
# {log_dir} is %SystemRoot%\Torvane, as the machine spells SystemRoot.
NO_LOG = ('frame-server: could not write the log "{log_dir}\\rollout.log": '
          "that takes SYSTEM or an elevated administrator\n")
NO_SYSTEM_ROOT = ("frame-server: SystemRoot is not set, so reg.exe and the log "
                  "cannot be found: nothing was done\n")
LOG_DIR_LINK = ('frame-server: the log folder "{log_dir}" is a link: '
                "nothing was written to it\n")
LOG_DIR_NOT_OWN = ('frame-server: the log folder "{log_dir}" was not made by '
                   "this script, as others than SYSTEM and Administrators may "
                   "have access to it: nothing was written to it\n")
