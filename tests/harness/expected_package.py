"""The release zip's entries as the checks expect them, spelled out here
rather than taken from scripts/lib/package.py."""

# The Remediations, baseline and application detection scripts, in the
# zip's order.
POWERSHELL_SCRIPTS = ["rollout/powershell/frame-server-off-detect.ps1",
                      "rollout/powershell/frame-server-off-discovery.ps1",
                      "rollout/powershell/frame-server-off-remediate.ps1",
                      "rollout/powershell/frame-server-on-detect.ps1",
                      "rollout/powershell/frame-server-on-discovery.ps1",
                      "rollout/powershell/frame-server-on-remediate.ps1",
                      "rollout/powershell/frame-server-off-installed.ps1"]

# The changelog and the administrators' pages, as the zip's last entries.
DOCUMENTS = ["CHANGELOG.md", "docs/intune-win32-app.md", "docs/intune-remediations.md",
             "docs/configuration-manager-application.md",
             "docs/configuration-manager-baseline.md", "docs/group-policy.md",
             "docs/ansible.md", "docs/winget-and-scoop.md", "docs/wrapper-and-log.md",
             "docs/messages-and-exit-status.md", "docs/verifying-a-download.md"]

ZIP_ENTRIES = ["torvane.exe", "README.md", "LICENSE", "THIRD-PARTY-NOTICES.txt",
               "SHA256SUMS", "CONTRIBUTING.md", "rollout/frame-server.cmd",
               "rollout/ansible/frame-server.yml", *POWERSHELL_SCRIPTS, *DOCUMENTS]
