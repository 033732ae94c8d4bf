// The folders of the user and the machine that the application environment builds on.
//
// Every answer is an absolute folder path ending in '/', or empty when it cannot be determined.
// The answers are computed on every call from the environment (HOME, XDG_*, TMPDIR) and the
// files it names, so a test that points HOME and XDG_* at a temporary folder sees only that
// folder. Nothing is created here.
//
//   std::string options = platform::ConfigHome() + "Kestrix/Updater 1.0/Preferences/";
//
// | folder                  | source                                                        |
// |-------------------------|---------------------------------------------------------------|
// | home                    | $HOME, else the password database entry of the effective user |
// | config / data / cache   | $XDG_CONFIG_HOME / $XDG_DATA_HOME / $XDG_CACHE_HOME when      |
// |                         | absolute, else ~/.config, ~/.local/share, ~/.cache            |
// | documents, desktop, ... | XDG_DOCUMENTS_DIR etc. of <config>/user-dirs.dirs, else       |
// |                         | ~/Documents, ~/Desktop, ~/Music                               |
// | temporary               | $TMPDIR when absolute, else /tmp/                             |
// | system configuration    | /etc/xdg/, only when it and every parent are owned by root    |
// |                         | and writable by nobody else                                   |
// | executable              | the folder of readlink("/proc/self/exe")                      |
//
// Thread-safety: any thread, as long as nobody changes the environment meanwhile.
#pragma once

#include <string>
#include <string_view>

namespace kestrix::platform {

// The user's home folder.
std::string HomeFolder();
// The user's configuration folder (roaming application data).
std::string ConfigHome();
// The user's data folder (local application data).
std::string DataHome();
// The user's cache folder.
std::string CacheHome();
// The folder of the xdg user-dirs entry XDG_<key>_DIR ("DOCUMENTS", "DESKTOP", "MUSIC", ...),
// else ~/<fallback>/; an entry that names the home folder itself answers the home folder.
std::string UserDirectory(std::string_view key, std::string_view fallback);
// The user's documents folder.
std::string DocumentsFolder();
// The user's desktop folder.
std::string DesktopFolder();
// The user's music folder.
std::string MusicFolder();
// The folder for temporary files.
std::string TemporaryFolder();
// The machine's shared configuration folder "/etc/xdg/" when it can be trusted, else empty.
std::string SystemConfigFolder();
// True when `path` and every folder above it are folders (not links) owned by root that neither
// the group nor others may write.
bool IsTrustedSystemFolder(const std::string& path);
// The running executable's path (without the " (deleted)" the system adds for a removed file).
std::string ExecutablePath();
// The folder of the running executable.
std::string ExecutableFolder();

} // namespace kestrix::platform
